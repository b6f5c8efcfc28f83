#!/usr/bin/env python3
"""Texts for a device whose address went to another device wait for it, and reach it once back.

Four devices in network namespaces of their own with real Avahi, the device server and SQLite:
A (Ada), B (Bram), R (Rhea, who relays for A and B) and C (Cleo). B leaves; A sends a first
text, which R holds for B. C then starts in B's place with B's address, as a network hands an
address out again. A sends a second text there: C refuses what was sealed for B, so A finds out
who answers, takes B as away and leaves the text with R; R's hand-off of what it holds, tried at
B's old address, meets C too and keeps both. R stops relaying and A sends a third text, which stays
pending. Until B is back nothing is failed, done, handed over or refused for good, and C gets
nothing of it. B comes back at another address: it gets all three texts, each once, the two held
by R from R, and A's deliveries all end done.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import sys
import time

from devices import expect, is_log_prefix, meet, peer_at, run, started, stop_cleanly, wait_until

HAND_OVER_WAIT = 150.0  # R hands over when it sees B; A's status check runs every 60 s


def deliveries(device, ids):
    """The states each item's delivery went through so far."""
    device.mark()
    seen = {i: [] for i in ids}
    for _, e in device.events:
        if e.get("event") == "delivery" and e["messageId"] in seen:
            seen[e["messageId"]].append(e["state"])
    return seen


def last_states(device, ids):
    return {i: (states[-1] if states else None) for i, states in deliveries(device, ids).items()}


def from_ada(dump, ada_id):
    return [m for m in dump["messages"] if m["conv"] == ada_id and m["kind"] == "text"]


def test(network):
    network.up("a", "r", "b", "c")
    ada = network.start("a", "Ada")
    rhea = network.start("r", "Rhea")
    bram = network.start("b", "Bram")
    ada_self, rhea_self, bram_self = started(ada), started(rhea), started(bram)
    ada_id, rhea_id, bram_id = ada_self["id"], rhea_self["id"], bram_self["id"]
    meet(ada, bram, ada_self, bram_self)
    meet(rhea, bram, rhea_self, bram_self)
    meet(ada, rhea, ada_self, rhea_self)
    # Both keep B's address and key as a contact: that is where they look while B is away.
    ada.command("addContact", id=bram_id)
    rhea.command("addContact", id=bram_id)
    rhea.command("relay", mode="chosen", people=[ada_id, bram_id])
    ada.wait_for("Rhea as a relay", lambda e: e.get("event") == "peers" and any(
        p["id"] == rhea_id and p["relay"] for p in e["peers"]))
    old_address = f"{network.address('b')}:{bram_self['port']}"

    # B leaves; R holds the first text for it.
    mark_a, mark_r = ada.mark(), rhea.mark()
    expect(bram.stop() == 0, "Bram stopped cleanly")
    for device, mark in ((ada, mark_a), (rhea, mark_r)):
        device.wait_for("Bram gone", lambda e: e.get("event") == "peers" and not any(
            p["id"] == bram_id for p in e["peers"]), since=mark)
    ids = [ada.command("send", to=bram_id, text="first, while Bram is away")["id"]]
    wait_until("the first text relayed", lambda: last_states(ada, ids)[ids[0]] == "relayed")

    # C takes B's address.
    mark_a = ada.mark()
    cleo = network.start("b", "Cleo", network.work + "/cleo")
    cleo_self = started(cleo)
    cleo_id = cleo_self["id"]
    expect(cleo_self["port"] == bram_self["port"], f"Cleo has Bram's port: {cleo_self}")
    ada.wait_for("Cleo at Bram's address", peer_at(cleo_id, cleo_self["port"]), since=mark_a)

    mark_a, mark_r, mark_c = ada.mark(), rhea.mark(), cleo.mark()
    time.sleep(0.003)
    ids.append(ada.command("send", to=bram_id, text="second, to Bram's old address")["id"])
    cleo.wait_for("the refusal", is_log_prefix("Refused data claiming to be from Ada"),
                  since=mark_c)
    ada.wait_for("Bram away", is_log_prefix(f"Could not reach Bram at {old_address}"),
                 since=mark_a)
    wait_until("the second text relayed", lambda: last_states(ada, ids)[ids[1]] == "relayed")
    rhea.wait_for("the held texts kept", is_log_prefix(
        f"Could not hand held messages to Bram: {old_address} is unreachable"), since=mark_r)

    # R stops relaying: the third text has nowhere to go and waits.
    mark_a = ada.mark()
    rhea.command("relay", mode="off")
    ada.wait_for("Rhea no longer a relay", lambda e: e.get("event") == "peers" and any(
        p["id"] == rhea_id and not p["relay"] for p in e["peers"]), since=mark_a)
    mark_a, mark_c = ada.mark(), cleo.mark()
    time.sleep(0.003)
    ids.append(ada.command("send", to=bram_id, text="third, with no relay about")["id"])
    cleo.wait_for("the refusal", is_log_prefix("Refused data claiming to be from Ada"),
                  since=mark_c)
    ada.wait_for("Bram away", is_log_prefix(f"Could not reach Bram at {old_address}"),
                 since=mark_a)
    expect(last_states(ada, ids) == {ids[0]: "relayed", ids[1]: "relayed", ids[2]: "pending"},
           f"A's deliveries while Cleo has the address: {deliveries(ada, ids)}")
    shown = {m["id"]: m for m in ada.dump()["messages"]}
    for item in ids:
        expect(shown[item]["status"] == "pending", f"A shows {item} pending: {shown[item]}")
    for item, states in deliveries(ada, ids).items():
        expect(not {"failed", "done"} & set(states), f"{item} is neither failed nor done: {states}")
    expect(not rhea.logs(("Handed ", "Bram refused")), f"R gave nothing up: {rhea.logs(('',))}")
    expect(not from_ada(cleo.dump(), ada_id), "Cleo has nothing of A's")

    # B is back at another address, with C still at the old one.
    mark_a = ada.mark()
    bram = network.start("c", "Bram", bram.folder)
    back = started(bram)
    expect(back["id"] == bram_id, "Bram keeps its id")
    ada.wait_for("Bram at its new address", peer_at(bram_id, back["port"]), since=mark_a)
    got = wait_until("three texts at Bram", lambda: (lambda d: d if len(from_ada(d, ada_id)) == 3
                                                     else None)(bram.dump()),
                     timeout=HAND_OVER_WAIT)
    expect(sorted(m["id"] for m in from_ada(got, ada_id)) == sorted(ids),
           f"Bram has A's texts, each once: {from_ada(got, ada_id)}")
    for m in from_ada(got, ada_id):
        expect(m["senderId"] == ada_id and not m["outgoing"], f"{m['id']} is A's: {m}")
    rhea.wait_for("the hand-over", is_log_prefix("Handed "), timeout=HAND_OVER_WAIT)
    handed = rhea.logs(("Handed ", "Bram refused"))
    expect(handed == ["Handed 2 held messages to Bram"], f"R's hand-over: {handed}")
    wait_until("every delivery done",
               lambda: set(last_states(ada, ids).values()) == {"done"}, timeout=HAND_OVER_WAIT)
    for item, states in deliveries(ada, ids).items():
        expect("failed" not in states, f"{item} was never failed: {states}")
    expect(not ada.logs(("Could not send to Bram",)), "A gave nothing up")
    expect(not from_ada(cleo.dump(), ada_id), "Cleo still has nothing of A's")

    stop_cleanly(network, (ada, rhea, bram, cleo))


if __name__ == "__main__":
    sys.exit(run(test))
