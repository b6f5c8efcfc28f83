#!/usr/bin/env python3
"""A voice message recorded on one device plays to its end on the other.

Device A (Alice) records its sound source (the steady test tone of test devices) through the real
GStreamer recorder and sends the recording as a voice message; device B (Bob) receives the file
over the real network and plays it with its voice player into a PulseAudio server of the test's
own, whose only sink is a null sink. B must report the position moving forward while its stream
is on that sink, then the end of playback.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from devices import WAIT, expect, meet, run, started, stop_cleanly, wait_until

READINGS = 40  # level readings of 80 ms: a recording of some 3.2 s


class NullSound:
    """A PulseAudio server with only a null sink, in a folder of its own; nothing is heard."""

    def __init__(self):
        if not shutil.which("pulseaudio") or not shutil.which("pactl"):
            raise AssertionError("pulseaudio or pactl is missing; run scripts/install-deps")
        self.folder = tempfile.mkdtemp(prefix="corvane-pulse-")
        os.chmod(self.folder, 0o700)
        self.socket = os.path.join(self.folder, "native")
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder,
                   XDG_CONFIG_HOME=self.folder)
        env.pop("PULSE_SERVER", None)
        self.log = open(os.path.join(self.folder, "log"), "wb")
        self.process = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "-n", "-F", "/dev/null", "--log-target=stderr",
             "-L", "module-null-sink sink_name=nowhere",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            env=env, stdout=self.log, stderr=self.log)
        self.server = f"unix:{self.socket}"
        wait_until("the null sound server", self._answers, timeout=20)

    def _pactl(self, *args):
        return subprocess.run(["pactl", "--server", self.server, *args],
                              capture_output=True, text=True)

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError("pulseaudio ended at once")
        return self._pactl("info").returncode == 0

    def streams(self):
        """The streams playing into the server now."""
        out = self._pactl("list", "short", "sink-inputs")
        return [line for line in out.stdout.splitlines() if line.strip()]

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def is_player(check):
    return lambda e: e.get("event") == "player" and check(e)


def test(network):
    sound = NullSound()
    try:
        # The devices reach the test's own server, never one of this machine's.
        os.environ["PULSE_SERVER"] = sound.server
        network.up("a", "b")
        alice = network.start("a", "Alice")
        bob = network.start("b", "Bob")
        alice_self, bob_self = started(alice), started(bob)
        alice_id, bob_id = alice_self["id"], bob_self["id"]
        meet(alice, bob, alice_self, bob_self)

        begin = time.monotonic()
        answer = alice.command("recordVoice", to=bob_id, readings=READINGS, timeout=WAIT)
        item, ms = answer["id"], answer["ms"]
        expect(READINGS * 80 - 400 <= ms <= READINGS * 80 + 2000,
               f"a recording of {READINGS} readings lasts {ms} ms")
        print(f"voice: recorded and queued in {time.monotonic() - begin:.3f} s ({ms:.0f} ms)",
              flush=True)

        def arrived():
            for m in bob.dump()["messages"]:
                if m["id"] == item and m["filePath"]:
                    return m
            return None

        got = wait_until("the voice message on B", arrived)
        expect(got["kind"] == "file" and got["fileName"] == "Voice message.m4a",
               f"B holds a file named as a voice message: {got}")
        expect(got["text"].startswith('{"voice":true,"ms":'), f"the body in its order: {got}")
        body = json.loads(got["text"])
        expect(body["ms"] == ms and len(body["wave"]) == 40, f"the description: {body}")
        expect(all(isinstance(v, int) and 0 <= v <= 100 for v in body["wave"]),
               f"the levels are whole numbers 0..100: {body['wave']}")
        sent = [m for m in alice.dump()["messages"] if m["id"] == item][0]
        expect(sent["fileSize"] == got["fileSize"] and got["fileSize"] > 1000,
               f"B has the whole file: {got['fileSize']} of {sent['fileSize']} bytes")

        mark = bob.mark()
        bob.command("play", id=item)
        bob.wait_for("playing", is_player(lambda e: e["current"] == item and e["playing"]),
                     since=mark)
        on_sink = wait_until("B's stream on the null sink", sound.streams, timeout=20,
                             interval=0.05)
        _, ended = bob.wait_for(
            "the end of playback", is_player(lambda e: e["current"] is None), since=mark,
            timeout=WAIT)
        expect(not ended["playing"] and ended["position"] == 0, f"after the end: {ended}")
        positions = [e["position"] for _, e in bob.events[mark:]
                     if e.get("event") == "player" and e["current"] == item and e["position"] > 0]
        expect(positions, "no position while playing")
        expect(positions == sorted(positions), f"the position only moves forward: {positions}")
        expect(positions[-1] >= ms / 2, f"the position came past the middle: {positions[-1]}")
        print(f"voice: B played {ms:.0f} ms with {len(positions)} position events, on the sink "
              f"as {on_sink[0].split()[0]}", flush=True)

        stop_cleanly(network, (alice, bob))
    finally:
        os.environ.pop("PULSE_SERVER", None)
        sound.close()


if __name__ == "__main__":
    sys.exit(run(test))
