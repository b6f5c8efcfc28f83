#!/usr/bin/env python3
"""Call set-up between two devices on a real network: each in a network namespace of its own
with real Avahi, signalling over the device server and WebRTC on webrtcbin.

Prints the time from the caller's start of a call to its "connected", p50 and p95 over the calls
(the callee answers as soon as it rings, which is counted in), and the worst stall of either
device's event loop (how late a 4 ms tick came) while calls were set up and while they ran,
and mouth to ear: the caller's tone switched on to its decoded onset at the callee. Needs root for the namespaces;
says so and ends otherwise.

    bench_call.py --device <corvane-device> --netns <scripts/netns> [--calls N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from devices import Network, expect, meet, started  # noqa: E402


def call_event(device, state, since):
    return device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                           and e.get("state") == state, since=since)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--netns", required=True)
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--bursts", type=int, default=10)
    args = parser.parse_args()
    if subprocess.run([args.netns, "check"]).returncode != 0:
        print("call set-up: skipped, network namespaces need root")
        return 0
    network = Network(args, tempfile.mkdtemp(prefix="corvane-bench-"))
    try:
        network.up("a", "b")
        alice = network.start("a", "Alice", extra=["--tone", "440"])
        bob = network.start("b", "Bob", extra=["--tone", "660"])
        a_self, b_self = started(alice), started(bob)
        meet(alice, bob, a_self, b_self)
        alice.command("addContact", id=b_self["id"])
        bob.command("addContact", id=a_self["id"])
        times = []
        stalls = []
        setup_stalls = []
        for _ in range(args.calls):
            ma, mb = alice.mark(), bob.mark()
            alice.command("loopStall")
            bob.command("loopStall")
            begin = time.monotonic()
            answer = alice.command("call", to=b_self["id"])
            expect(answer.get("refusal") is None, f"the call starts: {answer}")
            call_event(bob, "ringing", mb)
            bob.command("accept")
            at, _ = call_event(alice, "connected", ma)
            times.append((at - begin) * 1000)
            setup_stalls.append(alice.command("loopStall")["worstMs"])
            setup_stalls.append(bob.command("loopStall")["worstMs"])
            time.sleep(1.0)  # the call runs a moment
            stalls.append(alice.command("loopStall")["worstMs"])
            stalls.append(bob.command("loopStall")["worstMs"])
            alice.command("hangUp")
            call_event(alice, "none", ma)
            call_event(bob, "none", mb)
        # Mouth to ear: Alice's tone is switched off, then on again; Bob's analysis of what he
        # decodes notes when sound began after silence. Both clocks are the machine's one clock.
        ma, mb = alice.mark(), bob.mark()
        alice.command("call", to=b_self["id"])
        call_event(bob, "ringing", mb)
        bob.command("accept")
        call_event(alice, "connected", ma)
        time.sleep(1.0)
        delays = []
        for _ in range(args.bursts):
            alice.command("mute")
            time.sleep(0.6)
            switched = alice.command("mute")["atMs"]
            deadline = time.monotonic() + 3
            while time.monotonic() < deadline:
                audio = bob.command("callStats").get("audio") or {}
                if audio.get("onsetMs", 0) >= switched:
                    delays.append(audio["onsetMs"] - switched)
                    break
                time.sleep(0.02)
        alice.command("hangUp")
        call_event(alice, "none", ma)
        call_event(bob, "none", mb)
        times.sort()
        p50 = statistics.median(times)
        p95 = times[min(len(times) - 1, int(round(0.95 * (len(times) - 1))))]
        print(f"call set-up, start to connected over {len(times)} calls: p50 {p50:.0f} ms, "
              f"p95 {p95:.0f} ms", flush=True)
        print(f"event loop during calls: worst stall {max(stalls):.0f} ms while connected, "
              f"{max(setup_stalls):.0f} ms while setting up (aim: never over 16 ms)", flush=True)
        if delays:
            print(f"mouth to ear, tone switched on at the caller to its decoded onset at the "
                  f"callee over {len(delays)} bursts: p50 {statistics.median(delays):.0f} ms, "
                  f"worst {max(delays):.0f} ms (aim: 150 ms)", flush=True)
        else:
            print("mouth to ear: no onset heard", flush=True)
        for device in (alice, bob):
            device.stop()
    finally:
        network.teardown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
