#!/usr/bin/env python3
"""Shares between devices on real networks.

Device A (Alice) shares a folder with everyone; device B (Bob) browses it and downloads a 256 MiB
file of random bytes through the transfer queue, both in network namespaces of their own with
real Avahi and the device server. A's link is held to LAN speed so that the file is in flight for
a while. During the download B's link is cut until the attempt fails, then B resumes it; later B
pauses it and resumes it again. Each resumed attempt must start at a 64 KiB boundary later than
the one before, and B must end with a file whose SHA-256 is the original's.

Then B adds two files of one name to A's folder at once: A keeps both, as "a.txt" and
"a (2).txt". Once A stops sharing, B's next download reads "No longer shared with you".

Last, a device of the test's own making in a third namespace offers shares with ids "../x" and
"../../y" and files whose names climb out of folders or run to 300 bytes: B downloads what it
offers and writes nothing outside its downloads folder.

Exit status 77 (skipped) when network namespaces cannot be made here (not root), or when the
temporary folder has less than 1 GiB free.
"""
import hashlib
import os
import shutil
import subprocess
import sys
import time

from devices import (MiB, Skip, expect, make_file, meet, run, started, stop_cleanly, wait_until)

SIZE = 256 * 1024 * 1024
NAME = "random.bin"
NEED_FREE = 1024 * 1024 * 1024
RATE = "200mbit"  # about 25 MB/s: the file takes some 10 s
WAIT = 120.0
CHUNK = 65536


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(MiB)
            if not piece:
                return digest.hexdigest()
            digest.update(piece)


def is_transfer(name, check=lambda e: True):
    return lambda e: e.get("event") == "transfer" and e.get("name") == name and check(e)


def resume_until_running(bob, key, after):
    """Resumes the transfer until an attempt gets going (the link may take a moment to carry
    again); that attempt's transfer event."""
    for _ in range(10):
        mark = bob.mark()
        bob.command("resume", key=key)
        _, event = bob.wait_for("the resumed attempt", is_transfer(
            NAME, lambda e: e["state"] == "failed" or (
                e["state"] == "running" and e["startBytes"] > after)), timeout=WAIT, since=mark)
        if event["state"] == "running":
            return event
        print(f"shares: the resumed attempt failed ({event['error']}), again", flush=True)
        time.sleep(2)
    raise AssertionError("no resumed attempt got going")


def test(network):
    free = shutil.disk_usage(network.work).free
    if free < NEED_FREE:
        raise Skip(f"{network.work} has {free / 2**30:.2f} GiB free, the test needs 1 GiB")
    network.up("a", "b", "c")
    subprocess.run(["ip", "netns", "exec", network.namespace("a"), "tc", "qdisc", "add", "dev",
                    "eth0", "root", "tbf", "rate", RATE, "burst", "256kb", "latency", "200ms"],
                   check=True)
    shared = os.path.join(network.work, "shared")
    os.makedirs(shared)
    expected = make_file(os.path.join(shared, NAME), SIZE)
    with open(os.path.join(shared, "late.txt"), "w") as f:
        f.write("too late")

    alice = network.start("a", "Alice")
    bob = network.start("b", "Bob")
    alice_self, bob_self = started(alice), started(bob)
    alice_id = alice_self["id"]
    meet(alice, bob, alice_self, bob_self)
    # As a contact, Alice stays reachable for Bob while his link is down and discovery forgets.
    bob.command("addContact", id=alice_id)
    share = alice.command("shareFolder", path=shared, everyone="add")["id"]
    offered = bob.command("refreshPeer", peer=alice_id)["shares"]
    expect([s["id"] for s in offered] == [share], f"Bob sees the share: {offered}")
    entries = bob.command("browse", peer=alice_id, share=share, dir="")["entries"]
    big = [e for e in entries if e["name"] == NAME]
    expect(len(big) == 1 and big[0]["size"] == SIZE, f"the listing: {entries}")

    # The download, its link cut part way.
    mark = bob.mark()
    bob.command("download", peer=alice_id, share=share, entry=big[0], folder="")
    bob.wait_for("80 MiB downloaded", is_transfer(NAME, lambda e: e["done"] >= 80 * MiB),
                 timeout=WAIT, since=mark)
    network.set_link("b", up=False)
    cut_at = time.monotonic()
    _, failed = bob.wait_for("the cut download failing", is_transfer(
        NAME, lambda e: e["state"] == "failed"), timeout=WAIT, since=mark)
    print(f"shares: failed {time.monotonic() - cut_at:.1f} s after the cut: {failed['error']}",
          flush=True)
    expect(failed["error"] == "Connection lost", f"the error: {failed['error']}")
    network.set_link("b", up=True)
    key = failed["key"]
    resumed = resume_until_running(bob, key, 0)
    first = resumed["startBytes"]
    print(f"shares: resumed at {first / MiB:.1f} MiB", flush=True)
    expect(first % CHUNK == 0, f"resumed at {first}, no 64 KiB boundary")
    expect(first >= 64 * MiB, f"resumed at {first} after 80 MiB had come")

    # Paused, then resumed.
    bob.wait_for("160 MiB downloaded", is_transfer(NAME, lambda e: e["done"] >= 160 * MiB),
                 timeout=WAIT, since=mark)
    mark = bob.mark()
    bob.command("pause", key=key)
    _, paused = bob.wait_for("the pause", is_transfer(NAME, lambda e: e["state"] == "paused"),
                             timeout=WAIT, since=mark)
    expect(paused["error"] is None, f"a pause is no failure: {paused}")
    mark = bob.mark()
    again = resume_until_running(bob, key, first)
    second = again["startBytes"]
    print(f"shares: resumed at {second / MiB:.1f} MiB after the pause", flush=True)
    expect(second % CHUNK == 0 and second >= 150 * MiB, f"resumed at {second}")
    _, done = bob.wait_for("the whole file", is_transfer(NAME, lambda e: e["state"] == "done"),
                           timeout=WAIT, since=mark)
    result = done["result"]
    expect(result == os.path.join(bob.folder, "Downloads", "Tolvia", "shared", NAME),
           f"saved as {result}")
    expect(sha256(result) == expected, "the downloaded file is the original")
    expect(not [n for n in os.listdir(os.path.dirname(result)) if n.endswith(".part")],
           "no partial file is left")

    # Two uploads of one name at once both land.
    source = os.path.join(network.work, "a.txt")
    with open(source, "wb") as f:
        f.write(os.urandom(4 * MiB))
    mark = alice.mark()
    bob.command("upload", peer=alice_id, share=share, path=source, name="a.txt")
    bob.command("upload", peer=alice_id, share=share, path=source, name="a.txt")
    for name in ("a.txt", "a (2).txt"):
        alice.wait_for(f"{name} added", lambda e, n=name: e.get("event") == "log" and
                       e.get("text") == f"Bob added {n} to shared", timeout=WAIT, since=mark)
        expect(sha256(os.path.join(shared, name)) == sha256(source), f"{name} is whole")

    # After stop sharing, the other side reads why.
    late = [e for e in entries if e["name"] == "late.txt"][0]
    alice.command("stopSharing", id=share)
    mark = bob.mark()
    bob.command("download", peer=alice_id, share=share, entry=late, folder="")
    _, refused = bob.wait_for("the refused download", is_transfer(
        "late.txt", lambda e: e["state"] == "failed"), timeout=WAIT, since=mark)
    expect(refused["error"] == "No longer shared with you", f"the error: {refused['error']}")

    # A hostile owner gets nothing written outside Downloads/Tolvia.
    mallory = network.start_hostile("c", "Mallory")
    mallory_self = started(mallory)
    bob.command("addByAddress", host=network.address("c"), port=mallory_self["port"])
    offered = bob.command("refreshPeer", peer=mallory_self["id"])["shares"]
    expect([s["id"] for s in offered] == ["plain"], f"only the plain id is offered: {offered}")
    mark = bob.mark()
    count = bob.command("downloadFolder", peer=mallory_self["id"], share="plain", dir="",
                        folder="../../z")["count"]
    expect(count == 4, f"{count} files queued")

    def hostile_done():
        bob.mark()
        return len({e["key"] for _, e in bob.events[mark:] if e.get("event") == "transfer"
                    and e["key"].startswith(mallory_self["id"]) and e["state"] == "done"}) == count

    wait_until("the hostile files downloaded", hostile_done, timeout=WAIT)
    downloads = os.path.realpath(os.path.join(bob.folder, "Downloads", "Tolvia"))
    wait_until("the hostile files", lambda: sum(
        1 for root, _, files in os.walk(downloads) for f in files
        if open(os.path.join(root, f), "rb").read() == b"evil") == 4)
    for root, _, files in os.walk(network.work):
        for f in files:
            path = os.path.realpath(os.path.join(root, f))
            try:
                with open(path, "rb") as handle:
                    evil = handle.read(5) == b"evil"
            except OSError:
                continue
            if evil:
                expect(path.startswith(downloads + os.sep), f"{path} is outside {downloads}")
    for name in os.listdir(downloads):
        expect(not name.startswith(".."), f"a folder climbs out: {name}")

    stop_cleanly(network, (alice, bob))
    mallory.stop()


if __name__ == "__main__":
    sys.exit(run(test))
