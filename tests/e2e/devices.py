"""Shared pieces of the tests with several devices on real networks.

Each device is a corvane-device process in a network namespace of its own, with its own system
D-Bus and avahi-daemon (scripts/netns); the namespaces share one private bridge, so nothing
reaches this machine's own network. A device prints JSON events on stdout and takes JSON commands
on stdin (see device.cpp).

run() is the frame of a test: it skips (exit status 77) where network namespaces cannot be made
(not root), makes the namespaces, runs the test's body, and always takes everything down again.
"""
import argparse
import hashlib
import itertools
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

WAIT = 60.0  # generous: "eventually" on a slow, busy machine


class Skip(Exception):
    """The test cannot run here; the text says why."""


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def is_log(text):
    return lambda e: e.get("event") == "log" and e.get("text") == text


def is_log_prefix(text):
    return lambda e: e.get("event") == "log" and e.get("text", "").startswith(text)


def peer_named(name):
    return lambda e: e.get("event") == "peers" and any(p["name"] == name for p in e["peers"])


def peer_at(peer_id, port):
    """A peer list that holds the device with this id at this port."""
    return lambda e: e.get("event") == "peers" and any(
        p["id"] == peer_id and p["port"] == port for p in e["peers"])


MiB = 1024 * 1024


def make_file(path, size):
    """Writes `size` random bytes (whole MiB) piece by piece; their SHA-256."""
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            piece = os.urandom(MiB)
            digest.update(piece)
            f.write(piece)
    return digest.hexdigest()


def part_size(path):
    """The size of a file that may not be there yet; 0 when it is not."""
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def wait_until(what, probe, timeout=WAIT, interval=0.25):
    """The first true value of probe(), called every interval seconds for up to timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = probe()
        if last:
            return last
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout:.0f} s")
        time.sleep(interval)


class Device:
    def __init__(self, netns, state, ns, binary, folder, name, extra=()):
        self.name = name
        self.folder = folder
        self.lines = queue.Queue()
        self.events = []
        self.stderr_path = os.path.join(folder + ".stderr")
        os.makedirs(folder, exist_ok=True)
        # Appended to, so that a device started again in the same folder keeps the earlier text.
        self.stderr = open(self.stderr_path, "ab")
        self.refs = itertools.count(1)
        self.started = time.monotonic()
        self.process = subprocess.Popen(
            [netns, "exec", state, ns, binary, "--dir", folder, "--name", name, *extra],
            stdout=subprocess.PIPE, stderr=self.stderr, stdin=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            try:
                event = json.loads(raw)
            except ValueError:
                event = {"event": "garbage", "text": raw.decode(errors="replace")}
            self.lines.put((time.monotonic(), event))
        self.lines.put((time.monotonic(), None))

    def _take(self, at, event):
        self.events.append((at, event))
        if event.get("event") == "log":
            print(f"  [{self.name}] {event['text']}", flush=True)

    def mark(self):
        """The number of events seen so far, for waiting only for what comes after."""
        while True:
            try:
                at, event = self.lines.get_nowait()
            except queue.Empty:
                return len(self.events)
            if event is None:
                self.lines.put((at, None))  # the end stays visible to the next wait
                return len(self.events)
            self._take(at, event)

    def wait_for(self, what, check, timeout=WAIT, since=0):
        """The first event (and its time) from index since on for which check(event) holds,
        within timeout seconds."""
        for at, event in self.events[since:]:
            if check(event):
                return at, event
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{self.name}: no {what} within {timeout:.0f} s")
            try:
                at, event = self.lines.get(timeout=left)
            except queue.Empty:
                continue
            if event is None:
                self.lines.put((at, None))
                raise AssertionError(f"{self.name} ended before {what}")
            self._take(at, event)
            if check(event):
                return at, event

    def command(self, cmd, timeout=WAIT, **fields):
        """Runs one command on the device and returns its answer; fails when it fails."""
        ref = next(self.refs)
        line = json.dumps(dict(fields, cmd=cmd, ref=ref)) + "\n"
        try:
            self.process.stdin.write(line.encode())
            self.process.stdin.flush()
        except (BrokenPipeError, ValueError) as error:
            raise AssertionError(f"{self.name} takes no more commands: {error}")
        _, answer = self.wait_for(
            f"answer to {cmd}",
            lambda e: e.get("ref") == ref and e.get("event") in ("done", "dump", "error"),
            timeout=timeout)
        expect(answer["event"] != "error", f"{self.name}: {cmd} failed: {answer.get('error')}")
        return answer

    def dump(self):
        return self.command("dump")

    def logs(self, prefixes):
        """The log lines so far that start with one of the prefixes."""
        self.mark()
        return [e["text"] for _, e in self.events
                if e.get("event") == "log" and e["text"].startswith(prefixes)]

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            return self.process.wait()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass
        self.stderr.close()


ERROR_PREFIXES = ("Discovery error", "Error", "Start failed", "Uncaught error")


class Network:
    """The namespaces of one test and the devices started in them."""

    def __init__(self, args, work):
        self.netns = args.netns
        self.binary = args.device
        self.work = work
        self.state = os.path.join(work, "netns")
        self.devices = []

    def up(self, *names):
        subprocess.run([self.netns, "up", self.state, *names], check=True)

    def address(self, name):
        with open(os.path.join(self.state, name, "address")) as f:
            return f.read().strip()

    def namespace(self, name):
        with open(os.path.join(self.state, name, "netns")) as f:
            return f.read().strip()

    def set_link(self, name, up):
        """Takes the device's end of its link to the bridge down or up again."""
        subprocess.run(["ip", "-n", self.namespace(name), "link", "set", "eth0",
                        "up" if up else "down"], check=True)

    def start(self, name, device_name, folder=None, extra=()):
        """Starts a device in namespace name; its folder defaults to <work>/<name>. extra: more
        arguments for the device."""
        device = Device(self.netns, self.state, name, self.binary,
                        folder or os.path.join(self.work, name), device_name, extra)
        self.devices.append(device)
        return device

    def start_hostile(self, name, device_name):
        """Starts the device's hostile owner of shares (corvane-device --hostile)."""
        device = Device(self.netns, self.state, name, self.binary,
                        os.path.join(self.work, name), device_name, ("--hostile",))
        self.devices.append(device)
        return device

    def teardown(self):
        for device in self.devices:
            device.close()
        self.devices = []
        subprocess.run([self.netns, "down", self.state])
        shutil.rmtree(self.work, ignore_errors=True)


def meet(a, b, a_self, b_self):
    """Waits until each of the two devices sees the other on the network."""
    a.wait_for(f"{b.name} in the peer list", peer_at(b_self["id"], b_self["port"]))
    b.wait_for(f"{a.name} in the peer list", peer_at(a_self["id"], a_self["port"]))


def stop_cleanly(network, devices):
    """Stops the devices; each must exit with 0, and no device of the network logged an error."""
    for device in devices:
        status = device.stop()
        expect(status == 0, f"{device.name} exited with {status}")
    for device in network.devices:
        errors = device.logs(ERROR_PREFIXES)
        expect(not errors, f"{device.name} logged errors: {errors}")


def started(device):
    """The device's "self" event, once it has started."""
    _, event = device.wait_for("start", lambda e: e.get("event") == "self")
    return event


def run(body):
    """Runs body(network) as a test with the --device and --netns arguments; the exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--device", required=True)
    parser.add_argument("--netns", required=True)
    args = parser.parse_args()

    if subprocess.run([args.netns, "check"]).returncode != 0:
        print("SKIP: network namespaces cannot be made here (this test needs root)")
        return 77
    for tool in ("avahi-daemon", "dbus-daemon"):
        if not shutil.which(tool):
            print(f"FAIL: {tool} is missing; run scripts/install-deps")
            return 1

    network = Network(args, tempfile.mkdtemp(prefix="corvane-e2e-"))

    def on_signal(signum, _frame):
        network.teardown()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        body(network)
        print("PASS")
        return 0
    except Skip as reason:
        print(f"SKIP: {reason}")
        return 77
    except (AssertionError, subprocess.CalledProcessError) as error:
        print(f"FAIL: {error}")
        for device in network.devices:
            device.close()
        seen = set()
        for device in network.devices:
            if device.stderr_path in seen:
                continue
            seen.add(device.stderr_path)
            with open(device.stderr_path, errors="replace") as stderr:
                tail = stderr.read()[-4000:]
            if tail:
                print(f"--- {device.name} stderr ---\n{tail}")
        return 1
    finally:
        network.teardown()
