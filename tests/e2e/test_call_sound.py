#!/usr/bin/env python3
"""A voice call between two devices that capture and play through sound servers, as the desktop
program does: each device in a network namespace of its own with real Avahi, and with a
PulseAudio server of its own (sound_rig.py) whose microphone carries a steady tone (A 1000 Hz,
B 600 Hz) and whose output is recorded.

Each side must hear the other's tone, clean, out of its own output; and the call's streams on
the sound servers must ask for short buffers: playback and capture each a few tens of
milliseconds, where the audio elements' defaults would keep 200 ms of playback, most of the
mouth to ear delay.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import os
import sys
import time

from devices import expect, meet, run, started, stop_cleanly, wait_until
from sound_rig import RATE, Feeder, Recorder, SoundServer, first_sound, tone_quality

TONE_A, TONE_B = 1000.0, 600.0
# What each of the call's streams may ask of its server, in milliseconds: the app keeps 130 ms
# of playback, 55 ms of it in the server, and takes capture in 10 ms pieces. The audio
# elements' defaults (200 ms) ask for 90 ms of playback.
MOST_PLAYBACK_MS = 75
MOST_CAPTURE_MS = 20


def call_state(device, state, since=0):
    _, event = device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                               and e.get("state") == state, since=since)
    return event


def start(network, key, name, sound):
    os.environ["PULSE_SERVER"] = sound.server
    try:
        return network.start(key, name, extra=["--sound-server"])
    finally:
        os.environ.pop("PULSE_SERVER", None)


def hears(recorder, hz):
    """Once sound comes out of the recorded output: its share of power at hz over a second."""
    samples, _ = recorder.snapshot()
    begin = first_sound(samples)
    if begin is None or len(samples) < begin + 2 * RATE:
        return None
    purity, _ = tone_quality(samples, begin + RATE // 2, 1.0, hz)
    return purity


def test(network):
    sounds, others = [], []
    try:
        sound_a, sound_b = SoundServer("a"), SoundServer("b")
        sounds += [sound_a, sound_b]
        mouth_a, mouth_b = Feeder(sound_a, TONE_A), Feeder(sound_b, TONE_B)
        others += [mouth_a, mouth_b]
        mouth_a.on = mouth_b.on = True
        network.up("a", "b")
        alice = start(network, "a", "Alice", sound_a)
        bob = start(network, "b", "Bob", sound_b)
        a_self, b_self = started(alice), started(bob)
        meet(alice, bob, a_self, b_self)
        alice.command("addContact", id=b_self["id"])
        bob.command("addContact", id=a_self["id"])

        ma, mb = alice.mark(), bob.mark()
        ear_a, ear_b = Recorder(sound_a, "ear.monitor"), Recorder(sound_b, "ear.monitor")
        others += [ear_a, ear_b]
        expect(alice.command("call", to=b_self["id"]).get("refusal") is None, "the call starts")
        call_state(bob, "ringing", since=mb)
        bob.command("accept")
        call_state(alice, "connected", since=ma)
        for ear, hz, who in ((ear_b, TONE_A, "B hears A"), (ear_a, TONE_B, "A hears B")):
            purity = wait_until(f"{who}'s tone out of the sound server",
                                lambda: hears(ear, hz), interval=0.1)
            expect(purity >= 0.8, f"{who}: {purity * 100:.0f} % of the sound is the tone")
            print(f"call sound: {who}, {purity * 100:.0f} % at {hz:.0f} Hz", flush=True)

        for sound, who in ((sound_a, "A"), (sound_b, "B")):
            playback = sound.requested_latencies("sink-inputs")
            capture = sound.requested_latencies("source-outputs")
            print(f"call sound: {who} asks the server for playback {playback} ms, capture "
                  f"{capture} ms", flush=True)
            expect(playback and capture, f"{who} plays and captures through its server")
            expect(max(playback) <= MOST_PLAYBACK_MS,
                   f"{who}'s playback asks for {max(playback)} ms of the server")
            expect(max(capture) <= MOST_CAPTURE_MS,
                   f"{who}'s capture asks for {max(capture)} ms of the server")

        alice.command("hangUp")
        call_state(alice, "none", since=ma)
        call_state(bob, "none", since=mb)
        stop_cleanly(network, (alice, bob))
    finally:
        for each in others:
            each.close()
        for device in network.devices:
            device.close()
        for sound in sounds:
            sound.close()


if __name__ == "__main__":
    sys.exit(run(test))
