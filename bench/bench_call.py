#!/usr/bin/env python3
"""Calls between two devices on a real network: each in a network namespace of its own with real
Avahi, signalling over the device server and WebRTC on webrtcbin, and each with a PulseAudio
server of its own (tests/e2e/sound_rig.py): its microphone is pulsesrc on a source the bench plays a tone
into, and what it receives plays through the server to an output the bench records. So every
figure is sound as users meet it, with the sound server's capture and playback buffers in.

Prints, over the calls: the caller's Call to the callee ringing; Accept to both hearing each
other (each one's tone out of the other's output); the caller's start of a call to its
"connected" (the callee answers as soon as it rings, which is counted in), p50 and p95; the
worst stall of either device's event loop (how late a 4 ms tick came) while calls were set up
and while they ran; mouth to ear, a tone burst entering the caller's microphone to the same
burst out of the callee's output, both recorded on the machine's one clock; and how clean a
steady tone comes out at the far end (its share of power at its frequency and the 10 ms
dropouts of an underrun). Needs root for the namespaces; says so and ends otherwise.
CORVANE_BENCH_QUICK=1 runs a few calls and bursts.

    bench_call.py --device <corvane-device> --netns <scripts/netns> [--calls N] [--bursts N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from devices import Network, expect, meet, started  # noqa: E402
from sound_rig import (RATE, Feeder, Recorder, SoundServer, first_sound, onsets,  # noqa: E402
                       tone_quality)

QUICK = bool(os.environ.get("CORVANE_BENCH_QUICK"))
TONE_A, TONE_B = 1000.0, 600.0  # whole cycles in 10 ms, for the tone analysis
BURST, GAP = 0.3, 0.7


def call_event(device, state, since):
    return device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                           and e.get("state") == state, since=since)


def heard_after(recorder, at, timeout=10.0):
    """When sound first came out of the recorded output at or after `at`."""
    deadline = time.monotonic() + timeout
    scanned = None
    while True:
        samples, _ = recorder.snapshot()
        start = recorder.index_at(at) if scanned is None else scanned
        found = first_sound(samples, start)
        if found is not None:
            return recorder.time_of(found)
        scanned = max(start, len(samples) - 1)
        if time.monotonic() > deadline:
            raise AssertionError(f"no sound within {timeout:.0f} s")
        time.sleep(0.02)


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(share * (len(ordered) - 1))))]


def start_with_sound(network, key, name, sound):
    # The device's own server, never one of this machine's; the variable goes through the
    # namespace's exec to the device.
    os.environ["PULSE_SERVER"] = sound.server
    try:
        return network.start(key, name, extra=["--sound-server"])
    finally:
        os.environ.pop("PULSE_SERVER", None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--netns", required=True)
    parser.add_argument("--calls", type=int, default=3 if QUICK else 20)
    parser.add_argument("--bursts", type=int, default=3 if QUICK else 20)
    args = parser.parse_args()
    if subprocess.run([args.netns, "check"]).returncode != 0:
        print("call set-up: skipped, network namespaces need root")
        return 0
    network = Network(args, tempfile.mkdtemp(prefix="corvane-bench-"))
    sounds, feeders, recorders = [], [], []
    try:
        sound_a, sound_b = SoundServer("a"), SoundServer("b")
        sounds += [sound_a, sound_b]
        mouth_a, mouth_b = Feeder(sound_a, TONE_A), Feeder(sound_b, TONE_B)
        feeders += [mouth_a, mouth_b]
        network.up("a", "b")
        alice = start_with_sound(network, "a", "Alice", sound_a)
        bob = start_with_sound(network, "b", "Bob", sound_b)
        a_self, b_self = started(alice), started(bob)
        meet(alice, bob, a_self, b_self)
        alice.command("addContact", id=b_self["id"])
        bob.command("addContact", id=a_self["id"])
        said_a = Recorder(sound_a, "mouth.monitor")
        ear_a, ear_b = Recorder(sound_a, "ear.monitor"), Recorder(sound_b, "ear.monitor")
        recorders += [said_a, ear_a, ear_b]

        # Set-up, with both talking all the time.
        mouth_a.on = mouth_b.on = True
        ringing, hearing, connected = [], [], []
        stalls, setup_stalls = [], []
        for _ in range(args.calls):
            ma, mb = alice.mark(), bob.mark()
            alice.command("loopStall")
            bob.command("loopStall")
            begin = time.monotonic()
            answer = alice.command("call", to=b_self["id"])
            expect(answer.get("refusal") is None, f"the call starts: {answer}")
            rang, _ = call_event(bob, "ringing", mb)
            ringing.append((rang - begin) * 1000)
            accepted = time.monotonic()
            bob.command("accept")
            at, _ = call_event(alice, "connected", ma)
            connected.append((at - begin) * 1000)
            both = max(heard_after(ear_a, accepted), heard_after(ear_b, accepted))
            hearing.append((both - accepted) * 1000)
            setup_stalls.append(alice.command("loopStall")["worstMs"])
            setup_stalls.append(bob.command("loopStall")["worstMs"])
            time.sleep(1.0)  # the call runs a moment
            stalls.append(alice.command("loopStall")["worstMs"])
            stalls.append(bob.command("loopStall")["worstMs"])
            alice.command("hangUp")
            call_event(alice, "none", ma)
            call_event(bob, "none", mb)

        # Mouth to ear: bursts of Alice's tone into her microphone, found again in Bob's output.
        ma, mb = alice.mark(), bob.mark()
        alice.command("call", to=b_self["id"])
        call_event(bob, "ringing", mb)
        accepted = time.monotonic()
        bob.command("accept")
        call_event(alice, "connected", ma)
        heard_after(ear_b, accepted)
        mouth_b.on = False
        time.sleep(1.0)
        # A steady tone first: what the far end makes of it, over 3 s after it settled.
        steady_from = time.monotonic()
        time.sleep(3.5)
        mouth_a.on = False
        time.sleep(1.0)
        bursts_from = time.monotonic()
        for _ in range(args.bursts):
            mouth_a.on = True
            time.sleep(BURST)
            mouth_a.on = False
            time.sleep(GAP)
        time.sleep(1.0)
        alice.command("hangUp")
        call_event(alice, "none", ma)
        call_event(bob, "none", mb)

        said, _ = said_a.snapshot()
        out, _ = ear_b.snapshot()
        delays, bursts_clean = [], []
        for begin in onsets(said, said_a.index_at(bursts_from)):
            at = said_a.time_of(begin)
            start = ear_b.index_at(at)
            found = first_sound(out, start, start + RATE)
            if found is None:
                continue
            delays.append((ear_b.time_of(found) - at) * 1000)
            bursts_clean.append(tone_quality(out, found + RATE // 20, BURST - 0.1, TONE_A))
        steady = first_sound(out, ear_b.index_at(steady_from))
        purity, dropouts = (tone_quality(out, steady + RATE // 2, 3.0, TONE_A)
                            if steady is not None else (0.0, -1))

        load = os.getloadavg()
        print(f"call set-up through PulseAudio over {len(ringing)} calls: Call to ringing p50 "
              f"{statistics.median(ringing):.0f} ms, p95 {percentile(ringing, 0.95):.0f} ms; "
              f"Accept to both hearing p50 {statistics.median(hearing):.0f} ms, p95 "
              f"{percentile(hearing, 0.95):.0f} ms", flush=True)
        print(f"call set-up, start to connected over {len(connected)} calls: p50 "
              f"{statistics.median(connected):.0f} ms, p95 {percentile(connected, 0.95):.0f} ms",
              flush=True)
        print(f"event loop during calls: worst stall {max(stalls):.0f} ms while connected, "
              f"{max(setup_stalls):.0f} ms while setting up (aim: never over 16 ms)", flush=True)
        if delays:
            print(f"mouth to ear through PulseAudio, a burst into the caller's microphone to "
                  f"its sound out of the callee's output over {len(delays)} bursts: p50 "
                  f"{statistics.median(delays):.0f} ms, worst {max(delays):.0f} ms "
                  f"(aim: 150 ms)", flush=True)
        else:
            print("mouth to ear through PulseAudio: no burst heard", flush=True)
        burst_dropouts = sum(d for _, d in bursts_clean)
        print(f"far end of a steady {TONE_A:.0f} Hz tone over 3 s: {purity * 100:.0f} % of its "
              f"power at the tone, {dropouts} dropouts of 10 ms; in the bursts "
              f"{burst_dropouts} (load average {load[0]:.1f} on {os.cpu_count()} cores)",
              flush=True)
        for device in (alice, bob):
            device.stop()
    finally:
        for each in recorders + feeders:
            each.close()
        network.teardown()
        for sound in sounds:
            sound.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
