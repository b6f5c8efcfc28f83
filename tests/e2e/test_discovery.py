#!/usr/bin/env python3
"""Two devices on a real network find each other over DNS-SD and notice when one goes.

Each device runs in a network namespace of its own, with its own system D-Bus and avahi-daemon
(scripts/netns); the namespaces share one private bridge, so nothing reaches this machine's own
network. Device A starts first; device B starts later. The test checks that each one finds the
other with the right id, name, key and address, that A loses B when B stops, and prints how long
A took to see B after B was started.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 60.0  # generous: "eventually" on a slow, busy machine


class Device:
    def __init__(self, netns, state, ns, binary, folder, name):
        self.name = name
        self.lines = queue.Queue()
        self.events = []
        self.stderr_path = os.path.join(folder + ".stderr")
        os.makedirs(folder, exist_ok=True)
        self.stderr = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [netns, "exec", state, ns, binary, "--dir", folder, "--name", name],
            stdout=subprocess.PIPE, stderr=self.stderr, stdin=subprocess.DEVNULL)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            try:
                event = json.loads(raw)
            except ValueError:
                event = {"event": "garbage", "text": raw.decode(errors="replace")}
            self.lines.put((time.monotonic(), event))
        self.lines.put((time.monotonic(), None))

    def wait_for(self, what, check):
        """The first event (and its time) for which check(event) holds, within WAIT seconds."""
        for at, event in self.events:
            if check(event):
                return at, event
        deadline = time.monotonic() + WAIT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: no {what} within {WAIT:.0f} s")
            try:
                at, event = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if event is None:
                raise AssertionError(f"{self.name} ended before {what}")
            self.events.append((at, event))
            if event.get("event") == "log":
                print(f"  [{self.name}] {event['text']}", flush=True)
            if check(event):
                return at, event

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.stderr.close()


def is_log(text):
    return lambda e: e.get("event") == "log" and e.get("text") == text


def is_log_prefix(text):
    return lambda e: e.get("event") == "log" and e.get("text", "").startswith(text)


def peer_named(name):
    return lambda e: e.get("event") == "peers" and any(p["name"] == name for p in e["peers"])


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def check_peer(seen, other, address):
    peers = [p for p in seen["peers"] if p["id"] == other["id"]]
    expect(len(peers) == 1, f"one peer with id {other['id']}: {seen['peers']}")
    peer = peers[0]
    expect(peer["name"] == other["name"], f"name {peer['name']!r} != {other['name']!r}")
    expect(peer["key"] == other["key"], f"key {peer['key']} != {other['key']}")
    expect(peer["host"] == address, f"host {peer['host']} != {address}")
    expect(peer["port"] == other["port"], f"port {peer['port']} != {other['port']}")
    expect(peer["address"] == f"{address}:{other['port']}", f"address {peer['address']}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--netns", required=True)
    args = parser.parse_args()

    if subprocess.run([args.netns, "check"]).returncode != 0:
        print("SKIP: network namespaces cannot be made here (this test needs root)")
        return 77
    for tool in ("avahi-daemon", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing; run scripts/install-deps")
            return 1

    work = tempfile.mkdtemp(prefix="corvane-e2e-")
    state = os.path.join(work, "netns")
    devices = []

    def teardown(*_):
        for device in devices:
            device.close()
        subprocess.run([args.netns, "down", state])
        shutil.rmtree(work, ignore_errors=True)

    def on_signal(signum, _frame):
        teardown()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        subprocess.run([args.netns, "up", state, "a", "b"], check=True)
        address = {ns: open(os.path.join(state, ns, "address")).read().strip()
                   for ns in ("a", "b")}

        alice = Device(args.netns, state, "a", args.device, os.path.join(work, "a"), "Alice")
        devices.append(alice)
        _, alice_self = alice.wait_for("start", lambda e: e.get("event") == "self")
        alice.wait_for("advertising", is_log_prefix("Advertising Alice \u00b7 "))

        bob = Device(args.netns, state, "b", args.device, os.path.join(work, "b"), "Bob")
        devices.append(bob)
        _, bob_self = bob.wait_for("start", lambda e: e.get("event") == "self")
        bob_advertising, _ = bob.wait_for("advertising", is_log_prefix("Advertising Bob \u00b7 "))
        seen_at, _ = alice.wait_for("Bob", is_log(f"Peer Bob at {address['b']}:{bob_self['port']}"))
        _, alice_peers = alice.wait_for("Bob in the peer list", peer_named("Bob"))
        bob.wait_for("Alice", is_log(f"Peer Alice at {address['a']}:{alice_self['port']}"))
        _, bob_peers = bob.wait_for("Alice in the peer list", peer_named("Alice"))

        check_peer(alice_peers, bob_self, address["b"])
        check_peer(bob_peers, alice_self, address["a"])
        expect(len(alice_peers["peers"]) == 1 and len(bob_peers["peers"]) == 1,
               "each sees only the other")
        print(f"discovery: Alice saw Bob {seen_at - bob.started:.3f} s after Bob was started "
              f"({seen_at - bob_advertising:.3f} s after Bob advertised)", flush=True)

        instance = f"Bob \u00b7 {bob_self['id'][:4]}"
        stop_at = time.monotonic()
        status = bob.stop()
        expect(status == 0, f"Bob exited with {status}")
        lost_at, _ = alice.wait_for("Bob lost", is_log(f"Lost {instance}"))
        alice.wait_for("an empty peer list",
                       lambda e: e.get("event") == "peers" and not e["peers"])
        print(f"discovery: Alice lost Bob {lost_at - stop_at:.3f} s after Bob was stopped",
              flush=True)

        status = alice.stop()
        expect(status == 0, f"Alice exited with {status}")
        for device in devices:
            errors = [e for _, e in device.events
                      if e.get("event") == "log" and e["text"].startswith(
                          ("Discovery error", "Error", "Start failed"))]
            expect(not errors, f"{device.name} logged errors: {errors}")
        print("PASS")
        return 0
    except (AssertionError, subprocess.CalledProcessError) as error:
        print(f"FAIL: {error}")
        for device in devices:
            device.close()
            with open(device.stderr_path, errors="replace") as stderr:
                tail = stderr.read()[-4000:]
            if tail:
                print(f"--- {device.name} stderr ---\n{tail}")
        return 1
    finally:
        teardown()


if __name__ == "__main__":
    sys.exit(main())
