#!/usr/bin/env python3
"""Mute and camera-off pressed before a call's media has opened, between two devices on a real
network (each in a network namespace of its own with real Avahi, WebRTC on webrtcbin).

Each device sends its own test tone (A 440 Hz, B 660 Hz) and a test picture and analyses the
sound it receives. The switches are pressed in the same turn of the device's loop as the call or
the answer starts, while its capture is still opening (the device says it was not open yet).
Covered: a caller that mutes before its media opens sends silence, not its tone, and its tone
once it unmutes; a callee that answers a video call muted and with its camera off sends silence
and no picture, then its tone and its picture once it switches them on. The far side is told the
same state it gets.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import sys

from devices import WAIT, expect, meet, run, started, stop_cleanly, wait_until

TONE_A, TONE_B = 440.0, 660.0
# Analysed intervals of 100 ms that must all be silent before the switch goes back on.
QUIET_INTERVALS = 30
# Silence is digital silence; the tone arrives near -14 dBFS and "hearing" it starts at -30.
SILENT_DB = -60.0


def call_state(device, state, since=0):
    _, event = device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                               and e.get("state") == state, since=since)
    return event


def hears(device, hz):
    stats = device.command("callStats")
    audio = stats.get("audio")
    if audio and audio["levelDb"] > -30 and abs(audio["frequencyHz"] - hz) < hz * 0.03:
        return stats
    return None


def stays_silent(device, what, picture=False):
    """Reads the device's analysis of what arrives until QUIET_INTERVALS intervals were analysed
    after the first; every one of them must be silent (and, with picture, no picture shown)."""
    levels = []
    first = None
    last = None

    def enough():
        nonlocal first, last
        stats = device.command("callStats")
        audio = stats.get("audio")
        peer = stats.get("peer") or {}
        if picture:
            expect(peer.get("frameHeight", 0) <= 0,
                   f"{what}: a picture arrived while the camera was off: {peer}")
        if not audio:
            return False
        if first is None:
            first = audio["intervals"]
        if audio["intervals"] != last:
            last = audio["intervals"]
            levels.append(round(audio["levelDb"], 1))
            expect(audio["levelDb"] < SILENT_DB,
                   f"{what}: sound arrived while muted: {audio} (levels so far {levels})")
        return last - first >= QUIET_INTERVALS

    wait_until(f"{QUIET_INTERVALS} analysed intervals ({what})", enough, interval=0.05)
    return levels


def test(network):
    network.up("a", "b")
    alice = network.start("a", "Alice", extra=["--tone", str(TONE_A)])
    bob = network.start("b", "Bob", extra=["--tone", str(TONE_B)])
    a_self, b_self = started(alice), started(bob)
    a_id, b_id = a_self["id"], b_self["id"]
    meet(alice, bob, a_self, b_self)
    alice.command("addContact", id=b_id)
    bob.command("addContact", id=a_id)

    # The caller mutes as it calls.
    ma, mb = alice.mark(), bob.mark()
    answer = alice.command("call", to=b_id, mute=True)
    expect(answer.get("refusal") is None, f"the call starts: {answer}")
    expect(answer.get("mediaOpenAtPress") is False,
           f"mute was pressed before the media opened: {answer}")
    call_state(bob, "ringing", since=mb)
    bob.command("accept")
    connected = call_state(alice, "connected", since=ma)
    expect(not connected["micOn"], f"A's screen shows it muted: {connected}")
    call_state(bob, "connected", since=mb)
    wait_until("B told that A is muted",
               lambda: (bob.command("callStats").get("peer") or {}).get("remoteMic") is False)
    levels = stays_silent(bob, "A muted before its media opened")
    print(f"switches: B heard A muted at {max(levels)} dBFS at most over {len(levels)} readings",
          flush=True)
    alice.command("mute")
    wait_until("B hears A once A unmutes", lambda: hears(bob, TONE_A))
    wait_until("B told that A's microphone is on",
               lambda: (bob.command("callStats").get("peer") or {}).get("remoteMic") is True)
    alice.command("hangUp")
    call_state(alice, "none", since=ma)
    call_state(bob, "none", since=mb)

    # The callee answers a video call muted and with its camera off.
    ma, mb = alice.mark(), bob.mark()
    expect(alice.command("call", to=b_id, video=True).get("refusal") is None,
           "the video call starts")
    call_state(bob, "ringing", since=mb)
    answer = bob.command("accept", mute=True, cameraOff=True)
    expect(answer.get("mediaOpenAtPress") is False,
           f"the switches were pressed before the media opened: {answer}")
    connected = call_state(bob, "connected", since=mb)
    expect(not connected["micOn"] and not connected["cameraOn"],
           f"B's screen shows it muted with its camera off: {connected}")
    call_state(alice, "connected", since=ma)

    def told_off():
        peer = alice.command("callStats").get("peer") or {}
        return peer.get("remoteMic") is False and peer.get("remoteCamera") is False
    wait_until("A told that B is muted with its camera off", told_off)
    levels = stays_silent(alice, "B answered muted with its camera off", picture=True)
    print(f"switches: A heard B muted at {max(levels)} dBFS at most over {len(levels)} readings, "
          "and saw no picture", flush=True)
    bob.command("mute")
    bob.command("camera")
    wait_until("A hears B once B unmutes", lambda: hears(alice, TONE_B))

    def sees_picture():
        peer = alice.command("callStats").get("peer") or {}
        return peer if peer.get("frameHeight", 0) > 0 and peer.get("remoteCamera") else None
    wait_until("A sees B's picture once B's camera is on", sees_picture)
    bob.command("hangUp")
    call_state(alice, "none", since=ma)
    call_state(bob, "none", since=mb)

    stop_cleanly(network, (alice, bob))


if __name__ == "__main__":
    sys.exit(run(test))
