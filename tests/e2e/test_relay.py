#!/usr/bin/env python3
"""Texts and a large file reach a device that was away when they were sent, through a relay.

Three devices in network namespaces of their own with real Avahi, the device server and SQLite:
A (Ada), B (Bram) and C (Cleo). B relays for A and C. C is stopped; A sends C three texts and a
64 MiB file of random bytes, and each delivery becomes relayed by B. A stops too. C starts again
in its folder and gets everything from B: the texts and the file under A's identity, in the order
A sent them, each once, the file byte-identical. When A starts again, its status check finds
every delivery handed over: each goes from relayed to done, never back to pending.

With --restart (e2e_relay_restart), B's link to the others is held to LAN speed so that the
hand-over of the file takes a while, and B is killed half-way through it and started again in its
folder: C still ends with the whole file, exactly once, and B still knows what it handed over.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import os
import subprocess
import sys
import time

from devices import (MiB, expect, is_log, is_log_prefix, make_file, meet, part_size, run, started,
                     stop_cleanly, wait_until)

TEXTS = ["Are you around on Friday?", "I found the photos from the trip", "Here they are:"]
SIZE = 64 * 1024 * 1024
NAME = "trip.bin"
RATE = "100mbit"  # about 12 MB/s from B: the file takes some 5 s to hand over
HAND_OVER_WAIT = 90.0  # B hands over when it sees C, or on its 20 s tick


def deliveries(device, ids, since=0):
    """The states each item's delivery went through, from event index since on."""
    device.mark()
    seen = {i: [] for i in ids}
    for _, e in device.events[since:]:
        if e.get("event") == "delivery" and e["messageId"] in seen:
            seen[e["messageId"]].append((e["state"], e.get("relayId")))
    return seen


def in_states(device, ids, state):
    """True once the last known state of every item's delivery is state."""
    return all(states and states[-1][0] == state
               for states in deliveries(device, ids).values())


def from_ada(dump, ada_id):
    return [m for m in dump["messages"] if m["conv"] == ada_id]


def test(network, restart):
    network.up("a", "b", "c")
    if restart:
        subprocess.run(["ip", "netns", "exec", network.namespace("b"), "tc", "qdisc", "add",
                        "dev", "eth0", "root", "tbf", "rate", RATE, "burst", "256kb",
                        "latency", "200ms"], check=True)
    source = os.path.join(network.work, NAME)
    expected = make_file(source, SIZE)

    ada = network.start("a", "Ada")
    bram = network.start("b", "Bram")
    cleo = network.start("c", "Cleo")
    ada_self, bram_self, cleo_self = started(ada), started(bram), started(cleo)
    ada_id, bram_id, cleo_id = ada_self["id"], bram_self["id"], cleo_self["id"]
    meet(ada, bram, ada_self, bram_self)
    meet(ada, cleo, ada_self, cleo_self)
    meet(bram, cleo, bram_self, cleo_self)
    ada.command("addContact", id=cleo_id)
    bram.command("relay", mode="chosen", people=[ada_id, cleo_id])
    ada.wait_for("Bram as a relay", lambda e: e.get("event") == "peers" and any(
        p["id"] == bram_id and p["relay"] for p in e["peers"]))

    # C goes away; A sends while it is.
    mark = ada.mark()
    expect(cleo.stop() == 0, "Cleo stopped cleanly")
    ada.wait_for("Cleo gone", lambda e: e.get("event") == "peers" and not any(
        p["id"] == cleo_id for p in e["peers"]), since=mark)
    ids = []
    for text in TEXTS:
        ids.append(ada.command("send", to=cleo_id, text=text)["id"])
        time.sleep(0.003)  # a millisecond apart at least, as a person typing
    ids.append(ada.command("sendFile", to=cleo_id, path=source)["id"])
    expect(all(ids) and len(set(ids)) == len(ids), f"new distinct ids: {ids}")
    wait_until("every delivery relayed", lambda: in_states(ada, ids, "relayed"))
    for item, states in deliveries(ada, ids).items():
        expect(states[-1] == ("relayed", bram_id), f"{item} is relayed by Bram: {states}")
    shown = {m["id"]: m for m in ada.dump()["messages"]}
    for item in ids:
        expect(shown[item]["status"] == "pending" and shown[item]["relayName"] == "Bram",
               f"A's chat shows Bram holding {item}: {shown[item]}")
    bram.wait_for("the file held", is_log_prefix("Holding a file ("))

    # A leaves; C comes back and gets everything from B.
    expect(ada.stop() == 0, "Ada stopped cleanly")
    cleo = network.start("c", "Cleo", cleo.folder)
    expect(started(cleo)["id"] == cleo_id, "Cleo keeps its id")
    part = os.path.join(cleo.folder, "support", "files", f"{ids[-1]}_{NAME}.part")
    if restart:
        wait_until("half the file at Cleo", lambda: part_size(part) >= SIZE // 2,
                   timeout=HAND_OVER_WAIT, interval=0.02)
        bram.process.kill()
        bram.process.wait()
        print(f"relay: Bram killed with {part_size(part) / MiB:.0f} MiB at Cleo", flush=True)
        bram = network.start("b", "Bram", bram.folder)
        expect(started(bram)["id"] == bram_id, "Bram keeps its id")

    cleo.wait_for("the whole file", is_log(f"Received {NAME} ({SIZE // 1024} KB)"),
                  timeout=HAND_OVER_WAIT)
    bram.wait_for("the hand-over", is_log_prefix("Handed "), timeout=HAND_OVER_WAIT)
    received = wait_until("four items at Cleo", lambda: (lambda d: d if len(
        [m for m in from_ada(d, ada_id) if m["kind"] == "text" or m["filePath"]]) == 4
        else None)(cleo.dump()))
    got = from_ada(received, ada_id)
    expect([m["id"] for m in got] == ids, f"Cleo has A's items, each once: {got}")
    # Stored in the order they arrived, which is the order A sent them.
    arrived = [e["id"] for _, e in cleo.events if e.get("event") == "message"]
    expect(arrived == ids, f"Cleo got A's items in order: {arrived}")
    expect([m["text"] for m in got[:3]] == TEXTS, f"the texts: {got[:3]}")
    for m in got:
        expect(m["senderId"] == ada_id and not m["outgoing"], f"{m['id']} is A's: {m}")
    item = got[3]
    expect(item["kind"] == "file" and item["fileName"] == NAME and item["fileSize"] == SIZE,
           f"the file item: {item}")
    expect(item["sha256"] == expected, f"the file is A's: {item['sha256']} != {expected}")
    expect(not os.path.exists(part), "no partial file is left")
    files = os.listdir(os.path.join(cleo.folder, "support", "files"))
    expect(files == [os.path.basename(item["filePath"])], f"one copy of the file: {files}")
    expect(len(cleo.logs(("Received ",))) == 1, f"received once: {cleo.logs(('Received ',))}")
    # A relay killed half-way handed the texts before it died; started again, only the file.
    handed = bram.logs(("Handed ",))
    expect(handed == ["Handed 1 held message to Cleo" if restart
                      else "Handed 4 held messages to Cleo"],
           f"B's hand-over: {handed}")
    contacts = {c["id"] for c in received["contacts"]}
    expect(ada_id in contacts and bram_id not in contacts,
           f"A is a contact of C, the relay is not: {received['contacts']}")

    # A comes back: its status check asks B and every delivery is done.
    ada = network.start("a", "Ada", ada.folder)
    expect(started(ada)["id"] == ada_id, "Ada keeps its id")
    wait_until("every delivery done", lambda: in_states(ada, ids, "done"))
    for item, states in deliveries(ada, ids).items():
        expect(states == [("done", None)], f"{item} went from relayed to done: {states}")
    shown = {m["id"]: m for m in ada.dump()["messages"]}
    for item in ids:
        expect(shown[item]["status"] == "delivered" and shown[item]["relayName"] is None,
               f"A's item is delivered: {shown[item]}")
    cleo.mark()
    arrived = [e["id"] for _, e in cleo.events if e.get("event") == "message"]
    expect(arrived == ids, f"nothing more came to Cleo once A was back: {arrived}")

    stop_cleanly(network, (ada, bram, cleo))


if __name__ == "__main__":
    restart = "--restart" in sys.argv
    if restart:
        sys.argv.remove("--restart")
    sys.exit(run(lambda network: test(network, restart)))
