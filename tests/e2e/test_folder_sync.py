#!/usr/bin/env python3
"""Folder sync between devices on real networks.

Device A (Alice) shares a folder with everyone, letting others add files; device B (Bob) keeps a
folder of his in sync with it, both in network namespaces of their own with real Avahi and the
device server. Each side starts with 1,000 files of its own in 20 folders: one sync brings
Alice's to Bob and sends Bob's to Alice, each byte for byte at its own path.

Then both edit x.txt: Bob keeps his and gets Alice's beside it as "x (from Alice).txt". Bob edits
s.txt keeping its size while Alice changes hers: Bob's edit is kept. A file Bob deleted is not
fetched again and stays on Alice's side; a file Alice deleted stays on Bob's. Bob's device starts
again: its next sync fetches and sends nothing.

Last, a device of the test's own making in a third namespace offers a share whose names climb
out of folders ("../../evil.txt", a folder named "../.."): Bob syncs a folder with it, and a file
placed where those names lead, outside the folder, is left untouched.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import hashlib
import os
import sys
import time

from devices import (Skip, expect, is_log_prefix, meet, run, started, stop_cleanly)

FILES = 1000
FOLDERS = 20
WAIT = 600.0


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(root):
    """Relative path -> SHA-256 of every plain file below root, hidden ones left out."""
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if name.startswith("."):
                continue
            full = os.path.join(folder, name)
            if os.path.islink(full):
                continue
            out[os.path.relpath(full, root)] = digest(full)
    return out


def make_tree(root, prefix):
    for i in range(FILES):
        folder = os.path.join(root, f"{prefix}{i % FOLDERS:02d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"{prefix}{i:04d}.txt"), "wb") as f:
            f.write(os.urandom(1 + i % 3000))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sync_now(device, pair_id):
    pair = device.command("syncNow", id=pair_id, timeout=WAIT)["pair"]
    expect(pair["error"] is None, f"{device.name}: the sync failed: {pair['error']}")
    return pair


def test(network):
    network.up("a", "b", "c")
    shared = os.path.join(network.work, "shared")
    mine = os.path.join(network.work, "mine")
    make_tree(shared, "a")
    make_tree(mine, "b")
    for root in (shared, mine):
        write(os.path.join(root, "x.txt"), b"the first x")
        write(os.path.join(root, "s.txt"), b"same size")
        write(os.path.join(root, "d1.txt"), b"deleted by Bob")
        write(os.path.join(root, "d2.txt"), b"deleted by Alice")
    expected_alice, expected_bob = tree(shared), tree(mine)

    alice = network.start("a", "Alice")
    bob = network.start("b", "Bob")
    alice_self, bob_self = started(alice), started(bob)
    alice_id = alice_self["id"]
    meet(alice, bob, alice_self, bob_self)
    bob.command("addContact", id=alice_id)
    share = alice.command("shareFolder", path=shared, everyone="add")["id"]
    offered = bob.command("refreshPeer", peer=alice_id)["shares"]
    expect([s["writable"] for s in offered if s["id"] == share] == [True],
           f"Bob may add to the share: {offered}")

    # The first sync, both ways.
    began = time.monotonic()
    pair = bob.command("startSync", peer=alice_id, share=share, path=mine)["pair"]
    pair = sync_now(bob, pair["id"])
    print(f"sync: first sync of {FILES} + {FILES} files took {time.monotonic() - began:.1f} s",
          flush=True)
    # The first run was the one startSync began; syncNow then ran one more with nothing to do.
    first = [e["text"] for _, e in bob.events if e.get("event") == "log"
             and e["text"].startswith("Synced mine with shared:")]
    expect(first == [f"Synced mine with shared: {FILES} in, {FILES} out"], f"the log: {first}")
    here, there = tree(mine), tree(shared)
    for path, sha in expected_alice.items():
        expect(here.get(path) == sha, f"{path} of Alice's is not at Bob's as it was")
    for path, sha in expected_bob.items():
        expect(there.get(path) == sha, f"{path} of Bob's is not at Alice's as it was")
    expect(set(here) == set(there), f"the two folders differ: {set(here) ^ set(there)}")
    expect(not os.listdir(os.path.join(bob.folder, "files", "incoming"))
           if os.path.isdir(os.path.join(bob.folder, "files", "incoming")) else True,
           "temporary files are left")

    # Edits on both sides, a same-size edit here, deletes on each side.
    write(os.path.join(mine, "x.txt"), b"Bob's own x, longer")
    write(os.path.join(shared, "x.txt"), b"Alice's x")
    s_here = os.path.join(mine, "s.txt")
    write(s_here, b"SAME SIZE")
    stat = os.stat(s_here)
    os.utime(s_here, ns=(stat.st_atime_ns, stat.st_mtime_ns + 5_000_000_000))
    write(os.path.join(shared, "s.txt"), b"a longer size")
    os.remove(os.path.join(mine, "d1.txt"))
    os.remove(os.path.join(shared, "d2.txt"))
    pair = sync_now(bob, pair["id"])
    expect(pair["lastIn"] == 2 and pair["lastOut"] == 0, f"the second sync: {pair}")
    expect(read(os.path.join(mine, "x.txt")) == b"Bob's own x, longer", "Bob's x.txt was lost")
    expect(read(os.path.join(mine, "x (from Alice).txt")) == b"Alice's x",
           "Alice's x.txt is not beside it")
    expect(read(s_here) == b"SAME SIZE", "the same-size edit was overwritten")
    expect(read(os.path.join(mine, "s (from Alice).txt")) == b"a longer size",
           "Alice's s.txt is not beside it")
    expect(not os.path.exists(os.path.join(mine, "d1.txt")), "a file Bob deleted came back")
    expect(read(os.path.join(shared, "d1.txt")) == b"deleted by Bob",
           "Bob's delete reached Alice")
    expect(read(os.path.join(mine, "d2.txt")) == b"deleted by Alice",
           "Alice's delete reached Bob")
    expect(not os.path.exists(os.path.join(shared, "x (from Alice).txt")),
           "a conflict copy was sent")

    # Bob's device starts again: nothing to fetch, nothing to send.
    stopped = bob.stop()
    expect(stopped == 0, f"Bob exited with {stopped}")
    before = {path: os.stat(os.path.join(mine, path)).st_mtime_ns for path in tree(mine)}
    bob = network.start("b", "Bob")
    bob_self = started(bob)
    meet(alice, bob, alice_self, bob_self)
    pairs = bob.command("syncs")["pairs"]
    expect([p["id"] for p in pairs] == [pair["id"]], f"the pairs after the start: {pairs}")
    expect(pairs[0]["synced"] == pair["synced"], f"what was in step: {pairs[0]}")
    again = sync_now(bob, pair["id"])
    expect(again["lastIn"] == 0 and again["lastOut"] == 0, f"the sync after the start: {again}")
    after = {path: os.stat(os.path.join(mine, path)).st_mtime_ns for path in tree(mine)}
    expect(before == after, "files changed after the start")
    expect(not [e for _, e in bob.events if is_log_prefix("Synced mine")(e)],
           "the start synced something")

    # A hostile owner: nothing outside the folder is touched.
    mallory = network.start_hostile("c", "Mallory")
    mallory_self = started(mallory)
    bob.command("addByAddress", host=network.address("c"), port=mallory_self["port"])
    offered = bob.command("refreshPeer", peer=mallory_self["id"])["shares"]
    expect([s["id"] for s in offered] == ["plain"], f"only the plain id is offered: {offered}")
    outer = os.path.join(network.work, "outer")
    inner = os.path.join(outer, "inner", "sync")
    os.makedirs(inner)
    placed = os.path.join(outer, "evil.txt")
    write(placed, b"original")
    write(os.path.join(outer, "inner", "x"), b"original")
    hostile = bob.command("startSync", peer=mallory_self["id"], share="plain",
                          path=inner)["pair"]
    hostile = sync_now(bob, hostile["id"])
    expect(hostile["lastSync"] is not None, f"the hostile sync: {hostile}")
    expect(read(placed) == b"original", "a file outside the folder was replaced")
    expect(read(os.path.join(outer, "inner", "x")) == b"original", "a file outside was replaced")
    for root, _, files in os.walk(network.work):
        for name in files:
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            try:
                evil = read(path) == b"evil"
            except OSError:
                continue
            expect(not evil, f"a hostile file was written: {path}")

    stop_cleanly(network, (alice, bob))
    mallory.stop()


if __name__ == "__main__":
    sys.exit(run(test))
