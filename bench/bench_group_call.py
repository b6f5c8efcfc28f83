#!/usr/bin/env python3
"""Group calls and the walkie-talkie between four devices on a real network: each in a network
namespace of its own with real Avahi, signalling over the device server and WebRTC on webrtcbin.

Prints: the time from the last of the three accepts to all six links of the mesh connected
(aim 3 s); the CPU of A's process per extra participant of a voice call, from A's use with three
others and with one (aim +3 % of a core); and walkie-talkie press to audible, A's Talk to the
decoded onset of its voice at each of the others, on the machine's one clock (aim 200 ms). For
the walkie-talkie A runs again with a real microphone: pulsesrc on a PulseAudio server of its own
(tests/e2e/sound_rig.py) whose source carries a steady tone, so that a press after the microphone was let
go (more than 8 s after talking) waits for a real source to open; those first presses are given
apart, with how long before the first sound the others were told that A talks (the words lost
when positive). Needs root for the namespaces; says so and ends otherwise.
CORVANE_BENCH_QUICK=1 runs one round of each.

    bench_group_call.py --device <corvane-device> --netns <scripts/netns>
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from devices import Network, expect, is_log, meet, peer_at, started  # noqa: E402
from sound_rig import Feeder, SoundServer  # noqa: E402

QUICK = bool(os.environ.get("CORVANE_BENCH_QUICK"))
NAMES = {"a": "Ada", "b": "Ben", "c": "Cleo", "d": "Dov"}
TONES = {"a": 440.0, "b": 550.0, "c": 660.0, "d": 880.0}


def send(device, cmd, **fields):
    ref = next(device.refs)
    device.process.stdin.write((json.dumps(dict(fields, cmd=cmd, ref=ref)) + "\n").encode())
    device.process.stdin.flush()
    return ref


def answered(device, ref):
    _, answer = device.wait_for("an answer", lambda e: e.get("ref") == ref
                                and e.get("event") in ("done", "error"))
    expect(answer["event"] == "done", f"{device.name}: {answer}")


def call_event(device, state, since):
    return device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                           and e.get("state") == state, since=since)


def meshed_at(device, others, since):
    """When the device first reported a connected link to each of `others` and no more."""
    def full(event):
        peers = event.get("peers") or []
        return (event.get("event") == "call" and len(peers) == others
                and all(p["state"] == "connected" for p in peers))
    at, _ = device.wait_for("the whole mesh", full, since=since)
    return at


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(device, seconds):
    before, begin = cpu_seconds(device.process.pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(device.process.pid) - before) / (time.monotonic() - begin)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--netns", required=True)
    args = parser.parse_args()
    if subprocess.run([args.netns, "check"]).returncode != 0:
        print("group calls: skipped, network namespaces need root")
        return 0
    rounds = 1 if QUICK else 5
    bursts = 2 if QUICK else 8
    window = 2.0 if QUICK else 6.0
    network = Network(args, tempfile.mkdtemp(prefix="corvane-bench-"))
    sound = mouth = None
    try:
        network.up(*NAMES)
        devices = {k: network.start(k, n, extra=["--tone", str(TONES[k])])
                   for k, n in NAMES.items()}
        selves = {k: started(d) for k, d in devices.items()}
        keys = list(NAMES)
        for i, x in enumerate(keys):
            for y in keys[i + 1:]:
                meet(devices[x], devices[y], selves[x], selves[y])
        ada = devices["a"]
        others = [devices[k] for k in keys[1:]]
        members = [{"id": selves[k]["id"], "name": NAMES[k]} for k in keys[1:]]
        group = ada.command("createGroup", name="Four", members=members)["id"]
        for device in others:
            device.wait_for("joining the group", lambda e: e.get("event") == "log"
                            and e["text"] == "Joined group Four")
        everyone = list(devices.values())

        # The mesh: from the last accept to all six links connected.
        mesh = []
        for _ in range(rounds):
            marks = {d: d.mark() for d in everyone}
            expect(ada.command("call", to=group)["refusal"] is None, "the call starts")
            for device in others:
                call_event(device, "ringing", marks[device])
            refs = [(device, send(device, "accept")) for device in others]
            last_accept = time.monotonic()
            for device, ref in refs:
                answered(device, ref)
            done = max(meshed_at(d, 3, marks[d]) for d in everyone)
            mesh.append((done - last_accept) * 1000)
            ada.command("hangUp")
            for device in others:
                device.command("hangUp")
            for device in everyone:
                call_event(device, "none", marks[device])

        # CPU of A with three others, then with one: the others leave one by one.
        marks = {d: d.mark() for d in everyone}
        ada.command("call", to=group)
        for device in others:
            call_event(device, "ringing", marks[device])
            device.command("accept")
        for device in everyone:
            meshed_at(device, 3, marks[device])
        time.sleep(1.0)
        with_three = cpu_share(ada, window)
        others[2].command("hangUp")
        others[1].command("hangUp")
        ada.wait_for("two have left", lambda e: e.get("event") == "call"
                     and len(e.get("peers") or []) == 1, since=marks[ada])
        time.sleep(1.0)
        with_one = cpu_share(ada, window)
        ada.command("hangUp")
        for device in everyone:
            call_event(device, "none", marks[device])

        # Walkie-talkie: A again, now with a microphone through its own sound server, which
        # plays a steady tone into it all the time; the others hear it once A's sound flows.
        before = {d: d.mark() for d in others}
        ada.stop()
        # Ada's return is news to the others only once they saw it go: a device back within
        # the second that a withdrawn record lingers is the same record to them.
        for device in others:
            device.wait_for("Ada gone", is_log(f"Lost Ada \u00b7 {selves['a']['id'][:4]}"),
                            since=before[device])
        sound = SoundServer("a")
        mouth = Feeder(sound, TONES["a"])
        mouth.on = True
        os.environ["PULSE_SERVER"] = sound.server
        try:
            ada = network.start("a", NAMES["a"], extra=["--sound-server"])
        finally:
            os.environ.pop("PULSE_SERVER", None)
        selves["a"] = started(ada)
        everyone = [ada] + others
        for key, device in zip(keys[1:], others):
            ada.wait_for(f"{device.name} in the peer list", peer_at(selves[key]["id"],
                                                                    selves[key]["port"]))
            device.wait_for("Ada back in the peer list", peer_at(selves["a"]["id"],
                                                                 selves["a"]["port"]),
                            since=before[device])
        opened = {d: d.mark() for d in everyone}
        expect(ada.command("walkie", to=group)["refusal"] is None, "the walkie-talkie opens")
        for device in everyone:
            meshed_at(device, 3, opened[device])
        time.sleep(1.0)
        first, later, told_early = [], [], []
        a_id = selves["a"]["id"]
        clock = time.time() - time.monotonic()  # the devices stamp onsets on the wall clock
        # A press is a first one when the microphone is closed: the walkie-talkie has just
        # opened, or A last talked more than 8 s ago.
        rounds_first = 1 if QUICK else 3
        presses = []
        for _ in range(rounds_first):
            presses += [True] + [False] * max(1, bursts // rounds_first)
        for index, opening in enumerate(presses):
            if opening and index > 0:
                time.sleep(9.0)
            marks = {d: d.mark() for d in others}
            pressed = ada.command("talk", on=True)["atMs"]
            for device in others:
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline:
                    heard = (device.command("callStats").get("heard") or {}).get(a_id) or {}
                    if heard.get("onsetMs", 0) >= pressed:
                        (first if opening else later).append(heard["onsetMs"] - pressed)
                        if opening:
                            told, _ = device.wait_for(
                                "A talking", lambda e: e.get("event") == "call"
                                and a_id in (e.get("talkers") or []), since=marks[device])
                            told_early.append(heard["onsetMs"] - (told + clock) * 1000)
                        break
                    time.sleep(0.01)
            time.sleep(0.3)
            ada.command("talk", on=False)
            time.sleep(0.6)
        # The others would go on talking among themselves.
        for device in everyone:
            device.command("hangUp")
        for device in everyone:
            call_event(device, "none", opened[device])

        mesh.sort()
        print(f"group call of four, last accept to all six links connected over {len(mesh)} "
              f"calls: p50 {statistics.median(mesh):.0f} ms, worst {max(mesh):.0f} ms "
              f"(aim: 3000 ms)", flush=True)
        per_extra = (with_three - with_one) / 2 * 100
        print(f"voice group call, CPU of one device: {with_one * 100:.1f} % of a core with one "
              f"other, {with_three * 100:.1f} % with three: {per_extra:+.1f} % per extra "
              f"participant (aim: +3 %)", flush=True)
        if later or first:
            heard = later or first
            print(f"walkie-talkie press to audible at the others, PulseAudio microphone, over "
                  f"{len(heard)} hearings: p50 {statistics.median(heard):.0f} ms, worst "
                  f"{max(heard):.0f} ms; first press, opening the microphone: "
                  f"{', '.join(f'{d:.0f}' for d in first) or 'not heard'} ms (aim: 200 ms); "
                  f"\"talking\" told before the first sound by "
                  f"{', '.join(f'{d:.0f}' for d in told_early) or '-'} ms", flush=True)
        else:
            print("walkie-talkie press to audible: no onset heard", flush=True)
        print(f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores", flush=True)
        for device in everyone:
            device.stop()
    finally:
        if mouth:
            mouth.close()
        network.teardown()
        if sound:
            sound.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
