#!/usr/bin/env python3
"""A large file between two devices on a real network survives a cut link and a restart.

Device A (Alice) sends a 256 MiB file of random bytes to device B (Bob), both in network
namespaces of their own with real Avahi, the device server and SQLite. A's side of its link is
held to LAN speed (a token bucket on its interface), so that the file is in flight for a while.
Twice during the transfer the way is cut: first B's link goes down until A gives up on the
stalled upload, then comes back; later B is stopped and started again in the same folder. Each
time A must resume where B's partial file ends ("Resuming <file> for Bob at <p>%", p between 1
and 99, later than before), and B must end with a file whose SHA-256 is the original's, with the
delivery done on A.

Exit status 77 (skipped) when network namespaces cannot be made here (not root), or when the
temporary folder has less than 1.5 GiB free (the file exists three times: the original, A's
copy and B's).
"""
import os
import re
import shutil
import subprocess
import sys
import time

from devices import (MiB, Skip, expect, is_log_prefix, make_file, meet, part_size, run, started,
                     stop_cleanly, wait_until)

SIZE = 256 * 1024 * 1024
NAME = "random.bin"
NEED_FREE = 3 * 1024 * 1024 * 1024 // 2
RATE = "200mbit"  # about 25 MB/s: the file takes some 10 s
RETRY_WAIT = 90.0  # after a cut the sender retries on its 20 s tick or when it sees B again


def wait_part(path, at_least):
    """Waits until B's partial file holds at least that many bytes."""
    wait_until(f"{at_least // MiB} MiB in {os.path.basename(path)}",
               lambda: part_size(path) >= at_least, interval=0.02)
    return part_size(path)


def wait_resume(alice, since, file_name):
    """The percentage of the next "Resuming" line of A from event index since on."""
    _, event = alice.wait_for("a resumed transfer", is_log_prefix(f"Resuming {file_name} for Bob"),
                              timeout=RETRY_WAIT, since=since)
    found = re.fullmatch(rf"Resuming {re.escape(file_name)} for Bob at (\d+)%", event["text"])
    expect(found, f"a resume line: {event['text']!r}")
    return int(found.group(1))


def delivery_done(alice, message_id):
    """A's dump once the item's one delivery is done and the item shows it, else None."""
    dump = alice.dump()
    states = [d["state"] for d in dump["deliveries"] if d["messageId"] == message_id]
    status = [m["status"] for m in dump["messages"] if m["id"] == message_id]
    return dump if states == ["done"] and status == ["delivered"] else None


def test(network):
    free = shutil.disk_usage(network.work).free
    if free < NEED_FREE:
        raise Skip(f"{network.work} has {free / 2**30:.2f} GiB free, the test needs 1.5 GiB")
    network.up("a", "b")
    subprocess.run(["ip", "netns", "exec", network.namespace("a"), "tc", "qdisc", "add", "dev",
                    "eth0", "root", "tbf", "rate", RATE, "burst", "256kb", "latency", "200ms"],
                   check=True)
    source = os.path.join(network.work, NAME)
    expected = make_file(source, SIZE)

    alice = network.start("a", "Alice")
    bob = network.start("b", "Bob")
    alice_self, bob_self = started(alice), started(bob)
    bob_id = bob_self["id"]
    meet(alice, bob, alice_self, bob_self)
    alice.command("addContact", id=bob_id)

    begin = time.monotonic()
    message_id = alice.command("sendFile", to=bob_id, path=source)["id"]
    expect(message_id, "the file item has an id")
    part = os.path.join(bob.folder, "support", "files", f"{message_id}_{NAME}.part")

    # First cut: B's link goes down mid-transfer. The upload stalls; A gives up on it after its
    # idle time-out. Then the link comes back.
    had = wait_part(part, 100 * MiB)
    mark = alice.mark()
    network.set_link("b", up=False)
    cut_at = time.monotonic()
    print(f"file: link cut with {had / MiB:.0f} MiB at B", flush=True)
    alice.wait_for("A giving up on the upload", is_log_prefix("Could not reach Bob at "),
                   timeout=RETRY_WAIT, since=mark)
    network.set_link("b", up=True)
    print(f"file: A gave up {time.monotonic() - cut_at:.1f} s after the cut; link up again",
          flush=True)
    first = wait_resume(alice, mark, NAME)
    print(f"file: resumed at {first}% {time.monotonic() - cut_at:.1f} s after the cut",
          flush=True)
    expect(1 <= first <= 99, f"resumed at {first}%")
    expect(first * SIZE // 100 >= 90 * MiB, f"resumed at {first}%, B had {had // MiB} MiB")

    # Second cut: B stops mid-transfer and starts again in the same folder; what it stored of
    # the file is where A goes on from.
    had = wait_part(part, 200 * MiB)
    mark = alice.mark()
    folder = bob.folder
    status = bob.stop()
    expect(status == 0, f"Bob exited with {status}")
    stop_at = time.monotonic()
    kept = part_size(part)
    print(f"file: B stopped with {kept / MiB:.0f} MiB kept", flush=True)
    expect(kept >= had, f"B kept its partial file: {kept} < {had} bytes")
    alice.wait_for("A noticing the broken upload", is_log_prefix("Could not reach Bob at "),
                   timeout=RETRY_WAIT, since=mark)
    bob = network.start("b", "Bob", folder)
    expect(started(bob)["id"] == bob_id, "B keeps its id")
    second = wait_resume(alice, mark, NAME)
    print(f"file: resumed at {second}% {time.monotonic() - stop_at:.1f} s after B stopped",
          flush=True)
    expect(first < second <= 99, f"resumed at {second}% after {first}%")
    expect(second * SIZE // 100 >= kept - 2 * MiB, f"resumed at {second}%, B kept {kept} bytes")

    bob.wait_for("the whole file", is_log_prefix(f"Received {NAME} ({SIZE // 1024} KB)"),
                 timeout=RETRY_WAIT)
    dump_a = wait_until("the delivery done on A", lambda: delivery_done(alice, message_id))
    print(f"file: {SIZE // MiB} MiB delivered {time.monotonic() - begin:.1f} s after sending, "
          f"two cuts included", flush=True)
    sent = [m for m in dump_a["messages"] if m["id"] == message_id]
    expect(len(sent) == 1 and sent[0]["status"] == "delivered", f"A's item: {sent}")

    dump_b = wait_until("the file on B", lambda: (lambda d: d if any(
        m["id"] == message_id and m["filePath"] for m in d["messages"]) else None)(bob.dump()))
    got = [m for m in dump_b["messages"] if m["id"] == message_id][0]
    expect(got["kind"] == "file" and got["fileName"] == NAME and got["fileSize"] == SIZE,
           f"B's item: {got}")
    expect(os.path.getsize(got["filePath"]) == SIZE, "B's file has the size")
    expect(got["sha256"] == expected, f"B's file is the original: {got['sha256']} != {expected}")
    expect(not os.path.exists(part), "no partial file is left")

    stop_cleanly(network, (alice, bob))


if __name__ == "__main__":
    sys.exit(run(test))
