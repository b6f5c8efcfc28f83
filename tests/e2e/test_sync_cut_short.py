#!/usr/bin/env python3
"""A folder sync cut short by a killed device, between devices on real networks.

Device A (Alice) shares a folder that device B (Bob) keeps in step with his. After a first sync,
Alice changes every file Bob has (to another size) and adds many new ones. Bob's process is
killed (SIGKILL) while the next sync brings them in. Meanwhile Alice edits ten of the files that
had come, keeping their sizes. Bob starts again: his next sync fetches only what had not come
and the ten edits, makes no conflict copy (only Alice changed files), and both folders end equal
byte for byte.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import hashlib
import os
import sys

from devices import (expect, meet, run, started, stop_cleanly, wait_until)

CHANGED = 30
NEW = 1500
WAIT = 600.0


def tree(root):
    """Relative path -> SHA-256 of every plain file below root, hidden ones left out."""
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".")]
        for name in files:
            if name.startswith("."):
                continue
            full = os.path.join(folder, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sync_now(device, pair_id):
    pair = device.command("syncNow", id=pair_id, timeout=WAIT)["pair"]
    expect(pair["error"] is None, f"{device.name}: the sync failed: {pair['error']}")
    return pair


def landed(root):
    folder = os.path.join(root, "n")
    return len(os.listdir(folder)) if os.path.isdir(folder) else 0


def test(network):
    network.up("a", "b")
    shared = os.path.join(network.work, "shared")
    mine = os.path.join(network.work, "mine")
    os.makedirs(mine)
    for i in range(CHANGED):
        write(os.path.join(shared, f"c{i:02d}.txt"), b"first %d" % i)

    alice = network.start("a", "Alice")
    bob = network.start("b", "Bob")
    alice_self, bob_self = started(alice), started(bob)
    alice_id = alice_self["id"]
    meet(alice, bob, alice_self, bob_self)
    bob.command("addContact", id=alice_id)
    share = alice.command("shareFolder", path=shared, everyone="view")["id"]
    bob.command("refreshPeer", peer=alice_id)
    pair = bob.command("startSync", peer=alice_id, share=share, path=mine)["pair"]
    pair = sync_now(bob, pair["id"])
    expect(tree(mine) == tree(shared), "the first sync left the folders apart")

    # Alice changes every file Bob has, and adds many below, which come after them.
    for i in range(CHANGED):
        write(os.path.join(shared, f"c{i:02d}.txt"), b"changed by Alice %d" % i)
    for i in range(NEW):
        write(os.path.join(shared, "n", f"f{i:04d}.bin"), (b"new %d " % i) * 2000)
    total = CHANGED + NEW

    # Bob's next sync, killed once some of the new files are in.
    bob.command("startSync", peer=alice_id, share=share, path=mine)
    wait_until("files coming in", lambda: landed(mine) >= 20, timeout=WAIT, interval=0.02)
    bob.process.kill()
    bob.process.wait()
    here, there = tree(mine), tree(shared)
    arrived = sum(1 for path, sha in there.items() if here.get(path) == sha)
    print(f"sync: killed with {arrived} of {total} files in", flush=True)
    expect(arrived < total, "the sync ended before the kill")

    # Meanwhile Alice edits ten files that came, keeping their sizes.
    edited = [path for path in sorted(here) if path.startswith("n" + os.sep)][:10]
    expect(len(edited) == 10, f"too few files came: {edited}")
    for path in edited:
        full = os.path.join(shared, path)
        data = read(full)
        write(full, b"N" + data[1:])
        stat = os.stat(full)
        os.utime(full, ns=(stat.st_atime_ns, stat.st_mtime_ns + 5_000_000_000))

    bob = network.start("b", "Bob")
    bob_self = started(bob)
    meet(alice, bob, alice_self, bob_self)
    pairs = bob.command("syncs")["pairs"]
    expect([p["id"] for p in pairs] == [pair["id"]], f"the pairs after the start: {pairs}")
    again = sync_now(bob, pair["id"])
    here, there = tree(mine), tree(shared)
    conflicts = [path for path in here if " (from " in path]
    expect(not conflicts, f"conflict copies of files only Alice changed: {conflicts}")
    expect(here == there, f"the folders differ: {sorted(set(here) ^ set(there))[:10]}, "
           f"{[p for p in here if here[p] != there.get(p)][:10]}")
    expect(again["lastIn"] == total - arrived + len(edited),
           f"fetched {again['lastIn']}, expected {total - arrived + len(edited)}")

    stop_cleanly(network, (alice, bob))


if __name__ == "__main__":
    sys.exit(run(test))
