#!/usr/bin/env python3
"""Echo cancellation of a call's microphone, between two devices on a real network (each in a
network namespace of its own with real Avahi, WebRTC on webrtcbin).

Device A (Alice) sends its test tone and analyses what it receives. Device B captures its
microphone and plays the call through a PulseAudio server of the test's own, in which the
microphone hears the speaker: what B's output plays goes, 60 ms later, into the source B records
(a null sink's monitor looped into a second null sink, whose monitor is the default source), as
a laptop's microphone hears its speaker. A measures how loud its own tone comes back, once the
echo canceller has had time to converge, averaged over a few seconds of B's sound: with B's
voice processing as calls ask for it, and with echo cancellation alone, it must come back at least
20 dB weaker than with the processing off, where it comes back as loud as the room makes it.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import math
import os
import sys

from devices import ERROR_PREFIXES, WAIT, expect, meet, run, started, wait_until
from sound_rig import SoundServer

TONE_A = 440.0
ECHO_MS = 60
# B's sound as A analyses it, in intervals of 100 ms: skipped while the canceller converges, then
# averaged.
CONVERGE_INTERVALS = 50
MEASURE_INTERVALS = 30
REQUIRED_DB = 20.0
RUNS = (
    ("processing as calls ask", "b", []),
    ("echo cancellation alone", "c", ["--no-noise-suppression", "--no-auto-gain"]),
    ("processing off", "d", ["--no-echo-cancellation", "--no-noise-suppression",
                             "--no-auto-gain"]),
)


def echoing_room():
    """A sound server whose default source hears its default sink, ECHO_MS later.

    The loop keeps a fixed delay (adjust_time=0): one that keeps retuning its rate to reach its
    latency moves the echo about for the first seconds, which no room does."""
    return SoundServer("room", modules=[
        "module-null-sink sink_name=speaker",
        "module-null-sink sink_name=room",
        f"module-loopback source=speaker.monitor sink=room latency_msec={ECHO_MS} adjust_time=0",
    ], source="room.monitor", sink="speaker")


def call_state(device, state, since=0):
    _, event = device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                               and e.get("state") == state, since=since)
    return event


def readings(device, skip, count):
    """The device's analyses of what arrives, one per interval: those after the first `skip`
    intervals, until `count` more were analysed."""
    got = {}
    first = None

    def enough():
        nonlocal first
        audio = device.command("callStats").get("audio")
        if not audio:
            return False
        if first is None:
            first = audio["intervals"]
        if audio["intervals"] > first + skip:
            got[audio["intervals"]] = audio
        return audio["intervals"] >= first + skip + count

    wait_until(f"{skip + count} analysed intervals", enough, timeout=WAIT * 2, interval=0.05)
    return list(got.values())


def mean_db(levels):
    """The level of the mean power."""
    return 10 * math.log10(sum(10 ** (level / 10) for level in levels) / len(levels))


def echo_of(network, alice, a_self, a_id, name, namespace, extra):
    """How loud A's tone comes back from a call with a B of these options: the mean level and
    the readings."""
    bob = network.start(namespace, f"Bob {name}", extra=["--sound-server", *extra])
    b_self = started(bob)
    b_id = b_self["id"]
    meet(alice, bob, a_self, b_self)
    alice.command("addContact", id=b_id)
    bob.command("addContact", id=a_id)
    ma, mb = alice.mark(), bob.mark()
    expect(alice.command("call", to=b_id).get("refusal") is None, f"{name}: the call starts")
    call_state(bob, "ringing", since=mb)
    bob.command("accept")
    call_state(alice, "connected", since=ma)
    call_state(bob, "connected", since=mb)
    got = readings(alice, CONVERGE_INTERVALS, MEASURE_INTERVALS)
    expect(len(got) >= MEASURE_INTERVALS // 2, f"{name}: too few readings: {got}")
    levels = [r["levelDb"] for r in got]
    level = mean_db(levels)
    print(f"echo: {name}: A's tone comes back at {level:.1f} dBFS (mean of {len(levels)} "
          f"readings, {min(levels):.1f} to {max(levels):.1f})", flush=True)
    alice.command("hangUp")
    call_state(alice, "none", since=ma)
    status = bob.stop()
    expect(status == 0, f"{bob.name} exited with {status}")
    return level, got


def test(network):
    room = echoing_room()
    try:
        # B reaches the test's own server, never one of this machine's; A's sound is a tone and
        # an analysis, which no sound server plays.
        os.environ["PULSE_SERVER"] = room.server
        network.up("a", *(namespace for _, namespace, _ in RUNS))
        alice = network.start("a", "Alice", extra=["--tone", str(TONE_A)])
        a_self = started(alice)
        measured = {}
        for name, namespace, extra in RUNS:
            measured[name] = echo_of(network, alice, a_self, a_self["id"], name, namespace, extra)

        reference, heard = measured["processing off"]
        loud = [r for r in heard if r["levelDb"] > -30 and abs(r["frequencyHz"] - TONE_A) < 15]
        expect(len(loud) >= len(heard) * 0.8,
               f"without processing A hears its own tone back from B's room: {heard}")
        for name, _, _ in RUNS[:-1]:
            level, got = measured[name]
            expect(reference - level >= REQUIRED_DB,
                   f"{name}: the echo is {reference - level:.1f} dB weaker than with the "
                   f"processing off ({level:.1f} against {reference:.1f} dBFS), not "
                   f"{REQUIRED_DB:.0f}: {got}")

        status = alice.stop()
        expect(status == 0, f"Alice exited with {status}")
        for device in network.devices:
            errors = device.logs(ERROR_PREFIXES)
            expect(not errors, f"{device.name} logged errors: {errors}")
    finally:
        os.environ.pop("PULSE_SERVER", None)
        room.close()


if __name__ == "__main__":
    sys.exit(run(test))
