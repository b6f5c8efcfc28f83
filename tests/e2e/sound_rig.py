"""A private PulseAudio server per device, with a microphone that plays what the benchmark
feeds it and an output whose sound the benchmark records, both on the machine's one clock.

Each server has two null sinks: "mouth", whose monitor is the default source (the device's
microphone through pulsesrc), and "ear", the default sink (where the device plays what it
receives). A `Feeder` plays silence, a steady tone or bursts into "mouth"; a `Recorder` takes
the samples of a monitor with parec and knows when each of them passed through the server, so
that the time a burst entered one device's microphone and the time it came out of another
device's output can be compared. Pure Python (array, no numpy).
"""
import array
import fcntl
import math
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

RATE = 48000
FULL = 32767


def _wait_until(what, probe, timeout):
    deadline = time.monotonic() + timeout
    while not probe():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout:.0f} s")
        time.sleep(0.05)


class SoundServer:
    """A PulseAudio server in a folder of its own: microphone "mouth.monitor", output "ear",
    unless other `modules` and defaults are given."""

    def __init__(self, name, modules=None, source="mouth.monitor", sink="ear"):
        if not shutil.which("pulseaudio") or not shutil.which("pacat"):
            raise AssertionError("pulseaudio or pacat is missing; run scripts/install-deps")
        self.name = name
        self.folder = tempfile.mkdtemp(prefix=f"corvane-pulse-{name}-")
        os.chmod(self.folder, 0o700)
        self.socket = os.path.join(self.folder, "native")
        self.server = f"unix:{self.socket}"
        env = dict(os.environ, HOME=self.folder, XDG_RUNTIME_DIR=self.folder,
                   XDG_CONFIG_HOME=self.folder)
        env.pop("PULSE_SERVER", None)
        self.log = open(os.path.join(self.folder, "log"), "wb")
        null_sink = "module-null-sink rate=48000 channels=1 format=s16le sink_name="
        if modules is None:
            modules = [null_sink + "mouth", null_sink + "ear"]
        self.process = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "-n", "-F", "/dev/null", "--log-target=stderr",
             *(arg for module in modules for arg in ("-L", module)),
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1",
             "-L", f"module-cli-protocol-unix socket={self.folder}/cli"],
            env=env, stdout=self.log, stderr=self.log)
        _wait_until(f"sound server {name}", self._answers, 20)
        for args in (("set-default-source", source), ("set-default-sink", sink)):
            done = self.pactl(*args)
            if done.returncode != 0:
                raise AssertionError(f"pactl {' '.join(args)}: {done.stderr}")

    def pactl(self, *args):
        return subprocess.run(["pactl", "--server", self.server, *args],
                              capture_output=True, text=True)

    def cli(self, command):
        """What the server's command line answers to `command` (e.g. "list-sink-inputs"),
        which tells more than pactl: the latency each stream asked for."""
        with socket.socket(socket.AF_UNIX) as channel:
            channel.connect(os.path.join(self.folder, "cli"))
            channel.sendall(command.encode() + b"\n")
            channel.settimeout(2.0)
            out = b""
            try:
                while True:
                    data = channel.recv(65536)
                    if not data:
                        break
                    out += data
                    channel.settimeout(0.3)  # the answer has begun: it ends when it pauses
            except socket.timeout:
                pass
        return out.decode(errors="replace")

    def requested_latencies(self, kind):
        """The latency in ms that each stream of a kind ("sink-inputs": playback,
        "source-outputs": capture) asked the server for, leaving out the benchmark's own
        (pacat, parec)."""
        found = []
        for block in self.cli(f"list-{kind}").split("index: ")[1:]:
            if "<pacat>" in block or "<parec>" in block:
                continue
            for line in block.splitlines():
                line = line.strip()
                if line.startswith("requested latency:"):
                    found.append(float(line.split(":")[1].split()[0]))
        return found

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError(f"pulseaudio {self.name} ended at once")
        return self.pactl("info").returncode == 0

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


class Feeder:
    """Plays into a server's "mouth": silence, or a tone of `hz` at 30 % of full scale while
    `on`. The pipe to pacat is kept small, so that a switch is in the microphone within tens of
    milliseconds (the benchmarks time sound from what they record, not from the switch)."""

    def __init__(self, sound, hz):
        self.hz = hz
        self.on = False
        self._phase = 0.0
        self._stopped = False
        self.process = subprocess.Popen(
            ["pacat", "--server", sound.server, "-d", "mouth", "--playback", "--raw",
             "--format=s16le", f"--rate={RATE}", "--channels=1", "--latency-msec=20"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            fcntl.fcntl(self.process.stdin.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        except (AttributeError, OSError):
            pass
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        step = 2 * math.pi * self.hz / RATE
        chunk = RATE // 200  # 5 ms
        try:
            while not self._stopped:
                samples = array.array("h", bytes(2 * chunk))
                if self.on:
                    for i in range(chunk):
                        samples[i] = int(0.3 * FULL * math.sin(self._phase))
                        self._phase += step
                    self._phase %= 2 * math.pi
                else:
                    self._phase = 0.0
                self.process.stdin.write(samples.tobytes())
                self.process.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            pass

    def close(self):
        self._stopped = True
        self._thread.join(timeout=5)
        try:
            self.process.stdin.close()
        except OSError:
            pass
        self.process.terminate()
        self.process.wait()


class Recorder:
    """Records a source of a server (e.g. "ear.monitor") from now on. A null sink's monitor
    gives its samples at the pace of the machine's clock without gaps, so sample n passed
    through the server at origin + n / RATE; origin is taken from the chunk that reached this
    process soonest after its samples, which leaves out how late the others were read."""

    def __init__(self, sound, source):
        self.samples = array.array("h")
        self.origin = None
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            ["parec", "--server", sound.server, "-d", source, "--raw", "--format=s16le",
             f"--rate={RATE}", "--channels=1", "--latency-msec=5"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        _wait_until(f"sound from {source}", lambda: self.origin is not None, 20)

    def _run(self):
        pending = b""
        fd = self.process.stdout.fileno()
        while True:
            data = os.read(fd, 4096)
            now = time.monotonic()
            if not data:
                return
            data = pending + data
            whole = len(data) - len(data) % 2
            pending = data[whole:]
            piece = array.array("h", data[:whole])
            with self._lock:
                self.samples.extend(piece)
                origin = now - len(self.samples) / RATE
                if self.origin is None or origin < self.origin:
                    self.origin = origin

    def time_of(self, index):
        return self.origin + index / RATE

    def index_at(self, at):
        return max(0, int(round((at - self.origin) * RATE)))

    def snapshot(self):
        with self._lock:
            return array.array("h", self.samples), self.origin

    def close(self):
        self.process.terminate()
        self.process.wait()
        self._thread.join(timeout=5)


THRESHOLD = int(0.05 * FULL)  # a sixth of the tone's peak


def onsets(samples, start=0, end=None, quiet=0.1):
    """Indices where sound begins after at least `quiet` seconds of silence, from `start`."""
    end = len(samples) if end is None else min(end, len(samples))
    need = int(quiet * RATE)
    found, still = [], need  # counts as quiet before the start
    for i in range(start, end):
        if abs(samples[i]) >= THRESHOLD:
            if still >= need:
                found.append(i)
            still = 0
        else:
            still += 1
    return found


def first_sound(samples, start=0, end=None):
    """The first index at or after `start` that is sound, or None."""
    end = len(samples) if end is None else min(end, len(samples))
    for i in range(start, end):
        if abs(samples[i]) >= THRESHOLD:
            return i
    return None


def _goertzel_power(samples, start, count, hz):
    k = 2 * math.cos(2 * math.pi * hz / RATE)
    s1 = s2 = 0.0
    for i in range(start, start + count):
        s0 = samples[i] + k * s1 - s2
        s2, s1 = s1, s0
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / (count * count / 2)


def tone_quality(samples, start, seconds, hz):
    """How clean a tone is over `seconds` from `start`: the share of its power at `hz` (1.0 a
    pure tone), and the 10 ms windows whose level fell under half the median (dropouts, from
    an underrun on the way)."""
    window = RATE // 100
    count = int(seconds * RATE) // window
    levels, at_tone, total = [], 0.0, 0.0
    for w in range(count):
        begin = start + w * window
        if begin + window > len(samples):
            break
        power = sum(float(v) * v for v in samples[begin:begin + window]) / window
        levels.append(math.sqrt(power))
        total += power
        at_tone += _goertzel_power(samples, begin, window, hz)
    if not levels or total <= 0:
        return 0.0, count
    median = sorted(levels)[len(levels) // 2]
    dropouts = sum(1 for level in levels if level < median / 2)
    return min(1.0, at_tone / total), dropouts
