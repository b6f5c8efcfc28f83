#!/usr/bin/env python3
"""Two devices on a real network find each other over DNS-SD and notice when one goes.

Each device runs in a network namespace of its own, with its own system D-Bus and avahi-daemon
(scripts/netns); the namespaces share one private bridge, so nothing reaches this machine's own
network. Device A starts first; device B starts later. The test checks that each one finds the
other with the right id, name, key and address, that A loses B when B stops, and prints how long
A took to see B after B was started.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import sys
import time

from devices import expect, is_log, is_log_prefix, peer_named, run


def check_peer(seen, other, address):
    peers = [p for p in seen["peers"] if p["id"] == other["id"]]
    expect(len(peers) == 1, f"one peer with id {other['id']}: {seen['peers']}")
    peer = peers[0]
    expect(peer["name"] == other["name"], f"name {peer['name']!r} != {other['name']!r}")
    expect(peer["key"] == other["key"], f"key {peer['key']} != {other['key']}")
    expect(peer["host"] == address, f"host {peer['host']} != {address}")
    expect(peer["port"] == other["port"], f"port {peer['port']} != {other['port']}")
    expect(peer["address"] == f"{address}:{other['port']}", f"address {peer['address']}")


def test(network):
    network.up("a", "b")
    address = {ns: network.address(ns) for ns in ("a", "b")}

    alice = network.start("a", "Alice")
    _, alice_self = alice.wait_for("start", lambda e: e.get("event") == "self")
    alice.wait_for("advertising", is_log_prefix("Advertising Alice \u00b7 "))

    bob = network.start("b", "Bob")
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
    alice.wait_for("an empty peer list", lambda e: e.get("event") == "peers" and not e["peers"])
    print(f"discovery: Alice lost Bob {lost_at - stop_at:.3f} s after Bob was stopped",
          flush=True)

    status = alice.stop()
    expect(status == 0, f"Alice exited with {status}")
    for device in (alice, bob):
        errors = [e for _, e in device.events
                  if e.get("event") == "log" and e["text"].startswith(
                      ("Discovery error", "Error", "Start failed"))]
        expect(not errors, f"{device.name} logged errors: {errors}")


if __name__ == "__main__":
    sys.exit(run(test))
