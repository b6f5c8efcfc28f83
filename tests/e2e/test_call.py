#!/usr/bin/env python3
"""Calls between two devices on a real network, each in a network namespace of its own with real
Avahi, signalling over the device server's WebSocket route and WebRTC on webrtcbin.

Each device sends its own test tone (A 440 Hz, B 660 Hz) and a test picture, and analyses the
sound it receives. Covered: voice both ways (each side hears the other's tone), video at the size
asked, a video call from a device without a camera (it still receives video and tells the peer
its camera is off), a declined call, an unanswered one with the call timers run faster, a busy
callee, a drop-in that is allowed and one that is not (it rings as a voice call), and the basic
call several times over, and a peer whose descriptions name a DTLS certificate it does not hold
(refused by the other side whether it calls or is called).

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import sys

from devices import WAIT, expect, meet, run, started, stop_cleanly, wait_until

TONE_A, TONE_B = 440.0, 660.0
# Call timers twice as fast: ringing gives up after 22.5 s. The ring timer runs from the moment
# the caller starts, through opening its media (the first call loads the plug-ins) and reaching
# the callee, to the accept; a busy two-core machine needs more than a few seconds for that.
SCALE = 0.5
REPEATS = 5


def call_state(device, state, since=0, timeout=WAIT):
    """The first "call" event in this state from index since on."""
    _, event = device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                               and e.get("state") == state, timeout=timeout, since=since)
    return event


def hears(device, hz):
    """The device's call stats once it hears the tone clearly, else None."""
    stats = device.command("callStats")
    audio = stats.get("audio")
    if audio and audio["levelDb"] > -30 and abs(audio["frequencyHz"] - hz) < hz * 0.03:
        return stats
    return None


def records(device, conv):
    return [m for m in device.dump()["messages"] if m["kind"] == "call" and m["conv"] == conv]


def call(caller, to, video=False, drop_in=False):
    answer = caller.command("call", to=to, video=video, dropIn=drop_in)
    return answer.get("refusal")


def cleared(device, since):
    call_state(device, "none", since=since)


def test(network):
    network.up("a", "b", "c", "d")
    scale = ["--call-time-scale", str(SCALE)]
    alice = network.start("a", "Alice", extra=["--tone", str(TONE_A), *scale])
    bob = network.start("b", "Bob", extra=["--tone", str(TONE_B), *scale])
    cy = network.start("c", "Cy", extra=["--no-camera", *scale])
    dee = network.start("d", "Dee", extra=["--tamper-fingerprint", *scale])
    a_self, b_self, c_self, d_self = started(alice), started(bob), started(cy), started(dee)
    a_id, b_id, c_id, d_id = a_self["id"], b_self["id"], c_self["id"], d_self["id"]
    meet(alice, bob, a_self, b_self)
    meet(cy, bob, c_self, b_self)
    alice.command("addContact", id=b_id)
    bob.command("addContact", id=a_id)
    cy.command("addContact", id=b_id)
    bob.command("addContact", id=c_id)

    # Voice both ways, and the basic call again and again.
    for round_ in range(REPEATS):
        ma, mb = alice.mark(), bob.mark()
        expect(call(alice, b_id) is None, "the call starts")
        call_state(bob, "ringing", since=mb)
        bob.command("accept")
        call_state(alice, "connected", since=ma)
        call_state(bob, "connected", since=mb)
        wait_until(f"A hears B's tone (round {round_ + 1})", lambda: hears(alice, TONE_B))
        wait_until(f"B hears A's tone (round {round_ + 1})", lambda: hears(bob, TONE_A))
        alice.command("hangUp")
        ended = call_state(bob, "ended", since=mb)
        expect(ended["endReason"] == "Call ended", f"B's call ended: {ended}")
        cleared(alice, ma)
        cleared(bob, mb)
    got = records(bob, a_id)
    expect(len(got) == REPEATS and all('"answered"' in m["text"] for m in got),
           f"B recorded every call as answered: {got}")

    # Video at the size asked.
    ma, mb = alice.mark(), bob.mark()
    expect(call(alice, b_id, video=True) is None, "the video call starts")
    call_state(bob, "ringing", since=mb)
    bob.command("accept")
    call_state(alice, "connected", since=ma)

    def sees_720p(device):
        peer = device.command("callStats").get("peer") or {}
        return peer if peer.get("hasVideo") and peer.get("frameHeight") == 720 else None
    a_peer = wait_until("A sees B's 720p picture", lambda: sees_720p(alice))
    expect(a_peer["frameWidth"] == 1280, f"A sees 1280 x 720: {a_peer}")
    wait_until("B sees A's 720p picture", lambda: sees_720p(bob))
    bob.command("hangUp")
    cleared(alice, ma)
    cleared(bob, mb)

    # A caller without a camera: still receives video and says its camera is off.
    mc, mb = cy.mark(), bob.mark()
    expect(call(cy, b_id, video=True) is None, "the camera-less video call starts")
    call_state(bob, "ringing", since=mb)
    bob.command("accept")
    connected = call_state(cy, "connected", since=mc)
    expect(not connected["hasLocalVideo"] and connected["mediaNotice"],
           f"no local video and a notice: {connected}")
    wait_until("Cy sees B's picture",
               lambda: (cy.command("callStats").get("peer") or {}).get("hasVideo"))
    wait_until("B learns Cy's camera is off",
               lambda: (bob.command("callStats").get("peer") or {}).get("remoteCamera") is False)
    cy.command("hangUp")
    cleared(cy, mc)
    cleared(bob, mb)

    # Declined.
    ma, mb = alice.mark(), bob.mark()
    expect(call(alice, b_id) is None, "the call to decline starts")
    call_state(bob, "ringing", since=mb)
    bob.command("hangUp")
    ended = call_state(alice, "ended", since=ma)
    expect(ended["endReason"] == "Declined", f"A hears the decline: {ended}")
    cleared(alice, ma)
    cleared(bob, mb)

    # Unanswered.
    ma, mb = alice.mark(), bob.mark()
    expect(call(alice, b_id) is None, "the unanswered call starts")
    call_state(bob, "ringing", since=mb)
    a_end = call_state(alice, "ended", since=ma)
    b_end = call_state(bob, "ended", since=mb)
    expect(a_end["endReason"] == "No answer", f"A gives up: {a_end}")
    expect(b_end["endReason"] == "Missed call", f"B missed it: {b_end}")
    cleared(alice, ma)
    cleared(bob, mb)
    expect('"unanswered"' in records(alice, b_id)[-1]["text"], "A records it unanswered")
    expect('"missed"' in records(bob, a_id)[-1]["text"], "B records it missed")

    # Busy.
    ma, mb, mc = alice.mark(), bob.mark(), cy.mark()
    expect(call(alice, b_id) is None, "the first call starts")
    call_state(bob, "ringing", since=mb)
    bob.command("accept")
    call_state(bob, "connected", since=mb)
    expect(call(cy, b_id) is None, "the second call starts")
    busy = call_state(cy, "ended", since=mc)
    expect(busy["endReason"] == "Bob is on another call", f"Cy hears busy: {busy}")
    alice.command("hangUp")
    cleared(alice, ma)
    cleared(bob, mb)
    cleared(cy, mc)

    # Drop-ins: allowed, then no longer.
    bob.command("allowDropIn", id=a_id, allowed=True)
    alice.wait_for("the drop-in permission", lambda e: e.get("event") == "log"
                   and e["text"] == "Bob lets you drop in")
    ma, mb = alice.mark(), bob.mark()
    expect(call(alice, b_id, drop_in=True) is None, "the drop-in starts")
    dropped = call_state(bob, "connected", since=mb)
    expect(dropped["dropIn"] and dropped["incoming"], f"B took the drop-in: {dropped}")
    wait_until("B hears A in the drop-in", lambda: hears(bob, TONE_A))
    alice.command("hangUp")
    cleared(alice, ma)
    cleared(bob, mb)
    bob.command("allowDropIn", id=a_id, allowed=False)
    alice.wait_for("the permission withdrawn", lambda e: e.get("event") == "log"
                   and e["text"] == "Bob no longer lets you drop in")
    refusal = call(alice, b_id, drop_in=True)
    expect(refusal == "Bob has not allowed drop-ins", f"refused: {refusal}")

    # A peer that lies about its certificate never gets a connected call, in either direction.
    meet(alice, dee, a_self, d_self)
    alice.command("addContact", id=d_id)
    dee.command("addContact", id=a_id)
    for caller, callee, name in ((alice, dee, "A calls Dee"), (dee, alice, "Dee calls A")):
        ma, md = alice.mark(), dee.mark()
        expect(call(caller, d_id if caller is alice else a_id) is None, f"{name}: it starts")
        call_state(callee, "ringing", since=md if callee is dee else ma)
        callee.command("accept")
        ended = call_state(alice, "ended", since=ma)
        expect(ended["endReason"] == "Connection failed", f"{name}: A refuses: {ended}")
        alice.wait_for(f"{name}: the refusal logged", lambda e: e.get("event") == "log"
                       and "does not match its fingerprint" in e["text"], since=ma)
        alice.mark()
        states = [e.get("state") for _, e in alice.events[ma:] if e.get("event") == "call"]
        expect("connected" not in states, f"{name}: A never connected: {states}")
        cleared(alice, ma)
        cleared(dee, md)

    stop_cleanly(network, (alice, bob, cy, dee))


if __name__ == "__main__":
    sys.exit(run(test))
