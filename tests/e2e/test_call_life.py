#!/usr/bin/env python3
"""What a call leaves behind, and a call whose other side is gone, between two devices on a real
network, each in a network namespace of its own with real Avahi and WebRTC on webrtcbin.

Covered: twenty calls one after the other leave each device with the UDP and TCP sockets and
the live GStreamer pipelines it had before its first call (nothing of a call, such as a
connection made ahead for the next one, stays between calls), and with the threads it had after
its first call; a link pulled for good mid-call ends
the call on both sides with "Connection failed" within a few seconds, and what that call held is
given back too; a short cut of the link does not end the call, and the tones are heard again
after it.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import os
import sys
import time

from devices import WAIT, expect, meet, run, started, stop_cleanly, wait_until

TONE_A, TONE_B = 440.0, 660.0
CALLS = 20
# The connection is given up a few seconds after ICE loses it; both sides must have ended well
# within this.
LOST_DEADLINE = 15.0
SHORT_CUT = 2.0


def call_state(device, state, since=0, timeout=WAIT):
    """The first "call" event in this state from index since on."""
    _, event = device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                               and e.get("state") == state, timeout=timeout, since=since)
    return event


def hears(device, hz, after=0):
    """The device's reading of the peer's sound once it hears the tone clearly in an interval
    counted after `after`, else None."""
    audio = device.command("callStats").get("audio")
    if (audio and audio["intervals"] > after and audio["levelDb"] > -30
            and abs(audio["frequencyHz"] - hz) < hz * 0.03):
        return audio
    return None


def intervals(device):
    audio = device.command("callStats").get("audio")
    return audio["intervals"] if audio else 0


def socket_inodes(pid):
    """The inodes of the process's UDP and TCP sockets, from the tables of its namespace."""
    inodes = set()
    for table in ("udp", "udp6", "tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    inodes.add(line.split()[9])
        except FileNotFoundError:
            pass
    return inodes


def resources(device):
    """{"sockets", "threads", "pipelines"} of the device's process now."""
    pid = device.process.pid
    known = socket_inodes(pid)
    sockets = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:[") and target[8:-1] in known:
            sockets += 1
    return {"sockets": sockets,
            "threads": len(os.listdir(f"/proc/{pid}/task")),
            "pipelines": device.command("resources")["pipelines"]}


def given_back(devices, before, what):
    """Waits until every device holds no more sockets, threads and pipelines than before."""
    def settled():
        now = [resources(d) for d in devices]
        if all(n[k] <= b[k] for n, b in zip(now, before) for k in b):
            return now
        return None
    try:
        return wait_until(what, settled)
    except AssertionError:
        now = [resources(d) for d in devices]
        raise AssertionError(f"{what}: before {before}, now {now}")


def connected_call(caller, callee, to):
    """A call from caller to callee (device id to), answered, with each hearing the other."""
    ma, mb = caller.mark(), callee.mark()
    answer = caller.command("call", to=to, video=False, dropIn=False)
    expect(answer.get("refusal") is None, f"the call starts: {answer}")
    call_state(callee, "ringing", since=mb)
    callee.command("accept")
    call_state(caller, "connected", since=ma)
    call_state(callee, "connected", since=mb)
    return ma, mb


def test(network):
    network.up("a", "b")
    alice = network.start("a", "Alice", extra=["--tone", str(TONE_A)])
    bob = network.start("b", "Bob", extra=["--tone", str(TONE_B)])
    a_self, b_self = started(alice), started(bob)
    a_id, b_id = a_self["id"], b_self["id"]
    meet(alice, bob, a_self, b_self)
    alice.command("addContact", id=b_id)
    bob.command("addContact", id=a_id)
    both = (alice, bob)

    def one_call(n):
        ma, mb = connected_call(alice, bob, b_id)
        wait_until(f"A hears B (call {n})", lambda: hears(alice, TONE_B))
        wait_until(f"B hears A (call {n})", lambda: hears(bob, TONE_A))
        alice.command("hangUp")
        ended = call_state(bob, "ended", since=mb)
        expect(ended["endReason"] == "Call ended", f"B's call ended: {ended}")
        call_state(alice, "none", since=ma)
        call_state(bob, "none", since=mb)

    # Sockets and pipelines are counted from before the first call. Threads from after it: it
    # starts the media thread, GStreamer's clock thread and GLib's pool thread, which stay for
    # the rest of the process.
    start = [resources(d) for d in both]
    print(f"  before any call: {start}", flush=True)
    one_call(0)
    settled = [resources(d) for d in both]
    before = [dict(s, threads=t["threads"]) for s, t in zip(start, settled)]
    before = [dict(b, threads=n["threads"])
              for b, n in zip(before, given_back(both, before, "the first call settled"))]
    print(f"  after the first call: {before}", flush=True)
    for n in range(1, CALLS + 1):
        one_call(n)
    after = given_back(both, before, f"what {CALLS} calls held given back")
    print(f"  after {CALLS} more calls: {after}", flush=True)

    # A short cut: the connection comes back and the call goes on.
    ma, mb = connected_call(alice, bob, b_id)
    wait_until("A hears B before the cut", lambda: hears(alice, TONE_B))
    wait_until("B hears A before the cut", lambda: hears(bob, TONE_A))
    network.set_link("b", False)
    time.sleep(SHORT_CUT)  # how long the cut lasts, not a wait for something to happen
    network.set_link("b", True)
    a_from, b_from = intervals(alice), intervals(bob)
    # Heard again, then for longer than the loss of the connection is forgiven.
    wait_until("A hears B after the cut", lambda: hears(alice, TONE_B, a_from))
    wait_until("B hears A after the cut", lambda: hears(bob, TONE_A, b_from))
    wait_until("A hears B for a while after the cut", lambda: hears(alice, TONE_B, a_from + 80))
    wait_until("B hears A for a while after the cut", lambda: hears(bob, TONE_A, b_from + 80))
    for device, mark in ((alice, ma), (bob, mb)):
        device.mark()
        states = [e.get("state") for _, e in device.events[mark:] if e.get("event") == "call"]
        expect("ended" not in states, f"{device.name}: the short cut did not end it: {states}")
        expect(device.command("callStats")["state"] == "connected",
               f"{device.name}: still connected")
    alice.command("hangUp")
    call_state(alice, "none", since=ma)
    call_state(bob, "none", since=mb)

    # The link pulled for good: both sides give up on their own, nobody says "bye".
    ma, mb = connected_call(alice, bob, b_id)
    wait_until("A hears B before the pull", lambda: hears(alice, TONE_B))
    alice.mark()
    bob.mark()
    network.set_link("b", False)
    pulled = time.monotonic()
    for device, mark in ((alice, ma), (bob, mb)):
        left = LOST_DEADLINE - (time.monotonic() - pulled)
        ended = call_state(device, "ended", since=mark, timeout=max(left, 0.1))
        expect(ended["endReason"] == "Connection failed", f"{device.name} ended: {ended}")
    for device, mark in ((alice, ma), (bob, mb)):
        call_state(device, "none", since=mark)
    given_back(both, before, "what the lost call held given back")
    network.set_link("b", True)

    stop_cleanly(network, both)


if __name__ == "__main__":
    sys.exit(run(test))
