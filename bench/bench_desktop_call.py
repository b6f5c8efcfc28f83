#!/usr/bin/env python3
"""Calls with the desktop program: Corvane on a virtual X display with Mesa's software GL and a
headless device, each in a network namespace of its own with real Avahi.

The desktop program's device is made first by corvane-device in the program's own folders (the
device becomes the caller's contact there), then the program is started on them with a private
sound server whose microphone is a steady tone. The device calls the program, then the program
calls the device; the figures are

- call to ringing: the caller's start of the call to the program's log line of the incoming
  call, p50 and worst over the calls; and the other way, the program's Call button (clicked
  through XTEST in its chat with the caller) to the device ringing, and the device's accept to
  connected;
- the program's processor use while its call screen rings, against its use on the same screen
  once the call is connected (a clock and the call's sound: cores, and their ratio) and on the
  idle home screen;
- Accept (a click of the screen's Accept button through XTEST) to the caller's "connected", and
  to the first sound of the program's microphone decoded at the caller;
- the worst stall of the program's event loop while calls set up (from the call to its screen
  up, and from Accept to connected) and while the call screen rings, read from the stall watch
  preloaded into it (stall_watch.cpp).

Needs root for the namespaces; says so and ends otherwise. CORVANE_BENCH_VERBOSE=1 prints every
line of the program and the devices with its time; CORVANE_BENCH_SHOTS=<folder> keeps pictures
of the screen; CORVANE_STALL_TRACE=<ms> has the program write its stack at each stall that long.

    bench_desktop_call.py --device <corvane-device> --program <Corvane>
                          --stall-watch <libbench_stall_watch.so> --netns <scripts/netns>
                          [--calls N]
"""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from devices import Network, expect, meet, started, wait_until  # noqa: E402
from sound_rig import Feeder, SoundServer  # noqa: E402

WIDTH, HEIGHT = 1280, 720
COLUMN = 720  # the content column of a wide window, centred
TICK = os.sysconf("SC_CLK_TCK")


def call_event(device, state, since, timeout=60):
    return device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                           and e.get("state") == state, since=since, timeout=timeout)


def cpu_seconds(pid):
    """User and system time of the process and all its threads so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def cores_over(pid, seconds):
    before, began = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / (time.monotonic() - began)


class Display:
    """A virtual X display of the program's window size, and clicks on it through XTEST."""

    def __init__(self, work):
        for number in range(90, 200):
            if not os.path.exists(f"/tmp/.X11-unix/X{number}") and not os.path.exists(
                    f"/tmp/.X{number}-lock"):
                break
        self.name = f":{number}"
        self.log = open(os.path.join(work, "xvfb.log"), "wb")
        self.process = subprocess.Popen(
            ["Xvfb", self.name, "-screen", "0", f"{WIDTH}x{HEIGHT}x24", "-nolisten", "tcp"],
            stdout=self.log, stderr=self.log)
        wait_until("the X display", lambda: os.path.exists(f"/tmp/.X11-unix/X{number}"), 20)
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.display = None
        for _ in range(100):
            self.display = self.x11.XOpenDisplay(self.name.encode())
            if self.display:
                break
            time.sleep(0.1)
        expect(self.display, "the X display opens")

    def click(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.05)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)

    def shot(self, name):
        """With CORVANE_BENCH_SHOTS=<folder>, a picture of the screen there, for finding places."""
        folder = os.environ.get("CORVANE_BENCH_SHOTS")
        if folder:
            subprocess.run(["import", "-display", self.name, "-window", "root",
                            os.path.join(folder, name + ".png")])

    def close(self):
        if self.display:
            self.x11.XCloseDisplay(self.display)
            self.display = None
        self.process.terminate()
        self.process.wait()
        self.log.close()


class Sound:
    """A private PulseAudio server (sound_rig's) whose default source hears a steady tone and
    whose sink is null. The tone is fed into the microphone's null sink by a Feeder, a stream
    that asks for 20 ms, so that the sink hands its monitor sound every 20 ms as a capture
    device hands over each period. A tone from module-sine asks for nothing: its null sink then
    renders up to 2 s ahead, and a capture stream opened meanwhile gets its first sound only at
    the next render, up to 2 s later, which no microphone does."""

    def __init__(self):
        self.pulse = SoundServer("desktop")
        self.server = self.pulse.server
        self.mouth = Feeder(self.pulse, 880)
        self.mouth.on = True

    def close(self):
        self.mouth.close()
        self.pulse.close()


class Program:
    """Corvane in a namespace, its log lines read as they come, each with its arrival time."""

    def __init__(self, network, ns, binary, home, display, sound, watch):
        self.lines = []
        self.cond = threading.Condition()
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=home,
                   DISPLAY=display, QT_QPA_PLATFORM="xcb", LIBGL_ALWAYS_SOFTWARE="1",
                   QT_FORCE_STDERR_LOGGING="1", PULSE_SERVER=sound.server, LD_PRELOAD=watch)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.process = subprocess.Popen(
            [network.netns, "exec", network.state, ns, "dbus-run-session", "--", binary],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode(errors="replace").rstrip()
            if os.environ.get("CORVANE_BENCH_VERBOSE"):
                print(f"  {time.monotonic():.3f} [Corvane] {line}", flush=True)
            with self.cond:
                self.lines.append((time.monotonic(), line))
                self.cond.notify_all()

    def mark(self):
        with self.cond:
            return len(self.lines)

    def worst_stall(self, begin, end):
        """The longest the loop was late for its tick between the two times (ms); a stall is
        reported when it ends, so one that ends a little after `end` still counts."""
        worst = 0
        with self.cond:
            for at, line in self.lines:
                if begin <= at <= end + 0.2 and line.startswith("loop stall "):
                    worst = max(worst, int(line.split()[2]))
        return worst

    def wait_line(self, text, since=0, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for at, line in self.lines[since:]:
                    if text in line:
                        return at
                left = deadline - time.monotonic()
                if left <= 0 or self.process.poll() is not None:
                    tail = "\n".join(line for _, line in self.lines[-30:])
                    raise AssertionError(f"Corvane: no line with {text!r}; its last lines:\n{tail}")
                self.cond.wait(left)

    def pid(self):
        """The program's own process (under netns exec and dbus-run-session)."""
        todo = [self.process.pid]
        while todo:
            parent = todo.pop()
            children = subprocess.run(["pgrep", "-P", str(parent)], capture_output=True,
                                      text=True).stdout.split()
            for child in children:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "Corvane":
                        return int(child)
                todo.append(int(child))
        raise AssertionError("the Corvane process is not there")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def main():
    if os.environ.get("CORVANE_BENCH_VERBOSE"):
        import devices
        plain = devices.Device._take

        def timed(self, at, event):
            if event.get("event") == "log":
                print(f"  {at:.3f} [{self.name}] {event['text']}", flush=True)
            if event.get("event") == "call":
                print(f"  {at:.3f} [{self.name}] call {event.get('state')}", flush=True)
            self.events.append((at, event))
        devices.Device._take = timed
        del plain
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--program", required=True)
    parser.add_argument("--stall-watch", required=True)
    parser.add_argument("--netns", required=True)
    parser.add_argument("--calls", type=int,
                        default=2 if os.environ.get("CORVANE_BENCH_QUICK") else 6)
    args = parser.parse_args()
    if subprocess.run([args.netns, "check"]).returncode != 0:
        print("desktop call: skipped, network namespaces need root")
        return 0
    work = tempfile.mkdtemp(prefix="corvane-bench-desktop-")
    network = Network(args, work)
    display = sound = program = None
    try:
        network.up("a", "b")
        alice = network.start("a", "Alice", extra=["--tone", "440"])
        # The program's device, made in the folders the program reads.
        home = os.path.join(work, "home")
        folder = os.path.join(work, "bob")
        bob = network.start("b", "Bob", folder=folder)
        a_self, b_self = started(alice), started(bob)
        meet(alice, bob, a_self, b_self)
        alice.command("addContact", id=b_self["id"])
        bob.command("addContact", id=a_self["id"])
        # A conversation to open and call from in the program.
        bob.command("send", to=a_self["id"], text="Hello")
        expect(bob.stop() == 0, "the program's device is made")
        os.makedirs(os.path.join(home, "data", "Corvane"))
        os.chmod(home, 0o700)  # also the program's runtime folder
        os.makedirs(os.path.join(home, "config", "Corvane", "Tolvia"))
        os.symlink(os.path.join(folder, "support"), os.path.join(home, "data", "Corvane", "Tolvia"))
        shutil.copy(os.path.join(folder, "settings.json"),
                    os.path.join(home, "config", "Corvane", "Tolvia", "settings.json"))

        display = Display(work)
        sound = Sound()
        program = Program(network, "b", os.path.abspath(args.program), home, display.name, sound,
                          os.path.abspath(args.stall_watch))
        program.wait_line("Listening on port")
        pid = program.pid()
        # Alice sees the program's device again, at its new port, and the splash has gone.
        time.sleep(6)
        idle = cores_over(pid, 3)
        display.shot("home")

        rings, ring_cpu, accepts, heard = [], [], [], []
        setup_stalls, ringing_stalls, connected_cpu = [], [], []
        for _ in range(args.calls):
            ma, mp = alice.mark(), program.mark()
            begin = time.monotonic()
            if os.environ.get("CORVANE_BENCH_VERBOSE"):
                print(f"  {begin:.3f} call", flush=True)
            answer = alice.command("call", to=b_self["id"])
            expect(answer.get("refusal") is None, f"the call starts: {answer}")
            rang = program.wait_line("Incoming voice call", since=mp)
            rings.append((rang - begin) * 1000)
            time.sleep(0.5)  # the screen is up
            setup_stalls.append(program.worst_stall(begin, rang + 0.5))
            display.shot("ringing")
            ring_began = time.monotonic()
            ring_cpu.append(cores_over(pid, 3))
            ringing_stalls.append(program.worst_stall(ring_began, time.monotonic()))
            # Accept: the right one of the two buttons in the middle of the bottom row.
            clicked = time.monotonic()
            if os.environ.get("CORVANE_BENCH_VERBOSE"):
                print(f"  {clicked:.3f} accept", flush=True)
            display.click(WIDTH // 2 + 107, HEIGHT - 83)
            at, _ = call_event(alice, "connected", ma, timeout=20)
            accepts.append((at - clicked) * 1000)
            setup_stalls.append(program.worst_stall(clicked, at))
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                audio = alice.command("callStats").get("audio") or {}
                if audio.get("levelDb", -200) > -60:
                    heard.append((time.monotonic() - clicked) * 1000)
                    break
                time.sleep(0.02)
            # The same screen connected: a clock and the sound of the call.
            connected_cpu.append(cores_over(pid, 3))
            alice.command("hangUp")
            call_event(alice, "none", ma)
            time.sleep(3.5)  # the program closes its ended call
        # The program calls: its conversation with Alice (the first row of the chats list),
        # then its Call button, at the top right of the chat's column.
        display.click(400, 335)
        time.sleep(2)
        display.shot("chat")
        dials, answered = [], []
        for _ in range(args.calls):
            ma, mp = alice.mark(), program.mark()
            clicked = time.monotonic()
            display.click((WIDTH + COLUMN) // 2 - 137, 32)
            rang, _ = call_event(alice, "ringing", ma, timeout=20)
            dials.append((rang - clicked) * 1000)
            setup_stalls.append(program.worst_stall(clicked, rang + 0.5))
            time.sleep(0.5)
            accepted = time.monotonic()
            alice.command("accept")
            at, _ = call_event(alice, "connected", ma, timeout=20)
            answered.append((at - accepted) * 1000)
            setup_stalls.append(program.worst_stall(accepted, at))
            alice.command("hangUp")
            call_event(alice, "none", ma)
            time.sleep(3.5)  # the program closes its ended call
        rings.sort()
        print(f"desktop program, call to ringing over {len(rings)} calls: "
              f"p50 {statistics.median(rings):.0f} ms, worst {max(rings):.0f} ms", flush=True)
        print(f"desktop program calling, Call clicked to ringing at the callee over {len(dials)} "
              f"calls: p50 {statistics.median(dials):.0f} ms, worst {max(dials):.0f} ms; the "
              f"callee's accept to connected: p50 {statistics.median(answered):.0f} ms",
              flush=True)
        busy, talking = statistics.median(ring_cpu), statistics.median(connected_cpu)
        print(f"desktop program CPU: ringing call screen {busy:.2f} cores, the same call "
              f"connected {talking:.2f} cores (ratio {busy / max(talking, 0.01):.1f}), idle home "
              f"screen {idle:.2f} cores", flush=True)
        print(f"desktop program, Accept to connected: p50 {statistics.median(accepts):.0f} ms, "
              f"worst {max(accepts):.0f} ms", flush=True)
        if heard:
            print(f"desktop program, Accept to its sound heard by the caller: p50 "
                  f"{statistics.median(heard):.0f} ms over {len(heard)} calls", flush=True)
        else:
            print("desktop program, Accept to its sound heard by the caller: never heard",
                  flush=True)
        print(f"desktop program, event loop: worst stall {max(setup_stalls)} ms while calls set "
              f"up, {max(ringing_stalls)} ms while the call screen rings (aim: never over 16 ms)",
              flush=True)
        alice.stop()
    finally:
        if program:
            program.stop()
        if sound:
            sound.close()
        if display:
            display.close()
        network.teardown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
