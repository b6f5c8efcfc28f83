#!/usr/bin/env python3
"""Group calls and the walkie-talkie between three devices on a real network, each in a network
namespace of its own with real Avahi, signalling over the device server's WebSocket route and
WebRTC on webrtcbin. Each device sends its own test tone (A 440 Hz, B 660 Hz, C 880 Hz) and
analyses what it receives on every link.

Covered: a group call has exactly one link per pair, also when two members accept (and so dial
each other) at the same moment; a member who leaves ends nothing until the last ("Everyone
left"); a group call everyone declines ("No one answered"); in a walkie-talkie A holds Talk and
B and C hear A's tone while nobody hears a member who is not talking; a press 7 s after release
reuses the microphone and one at 9 s opens it again; a talk at 119 s postpones the quiet spell.
Call timers run four times faster.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import json
import sys
import time

from devices import WAIT, expect, meet, run, started, stop_cleanly, wait_until

TONES = {"a": 440.0, "b": 660.0, "c": 880.0}
SCALE = 0.25  # call timers four times faster
GROUP = "Trio"


def send(device, cmd, **fields):
    """Writes one command without waiting for its answer; its ref."""
    ref = next(device.refs)
    device.process.stdin.write((json.dumps(dict(fields, cmd=cmd, ref=ref)) + "\n").encode())
    device.process.stdin.flush()
    return ref


def answered(device, ref, what):
    _, answer = device.wait_for(what, lambda e: e.get("ref") == ref
                                and e.get("event") in ("done", "error"))
    expect(answer["event"] == "done", f"{device.name}: {what} failed: {answer.get('error')}")
    return answer


def call_state(device, state, since=0, timeout=WAIT):
    _, event = device.wait_for(f"call {state}", lambda e: e.get("event") == "call"
                               and e.get("state") == state, timeout=timeout, since=since)
    return event


def current(device):
    return device.command("callStats")


def meshed(devices, ids):
    """Every device holds one connected link to each of the others and nothing more."""
    for device in devices:
        stats = current(device)
        peers = stats.get("peers") or []
        others = sorted(ids[d] for d in devices if d is not device)
        if sorted(p["id"] for p in peers) != others:
            return None
        if any(p["state"] != "connected" for p in peers):
            return None
    return True


def hears(device, peer_id, hz):
    """The device hears the tone clearly from that peer."""
    reading = (current(device).get("heard") or {}).get(peer_id)
    return bool(reading and reading["levelDb"] > -30
                and abs(reading["frequencyHz"] - hz) < hz * 0.03)


def silent_from(device, peer_id):
    reading = (current(device).get("heard") or {}).get(peer_id)
    return reading is None or reading["levelDb"] < -60


def cleared(device, since):
    call_state(device, "none", since=since)


def test(network):
    network.up("a", "b", "c")
    scale = ["--call-time-scale", str(SCALE)]
    ada = network.start("a", "Ada", extra=["--tone", str(TONES["a"]), *scale])
    ben = network.start("b", "Ben", extra=["--tone", str(TONES["b"]), *scale])
    cleo = network.start("c", "Cleo", extra=["--tone", str(TONES["c"]), *scale])
    devices = (ada, ben, cleo)
    tones = {ada: TONES["a"], ben: TONES["b"], cleo: TONES["c"]}
    selves = {d: started(d) for d in devices}
    ids = {d: selves[d]["id"] for d in devices}
    meet(ada, ben, selves[ada], selves[ben])
    meet(ada, cleo, selves[ada], selves[cleo])
    meet(ben, cleo, selves[ben], selves[cleo])
    members = [{"id": ids[ben], "name": "Ben"}, {"id": ids[cleo], "name": "Cleo"}]
    group = ada.command("createGroup", name=GROUP, members=members)["id"]
    for device in (ben, cleo):
        device.wait_for("joining the group", lambda e: e.get("event") == "log"
                        and e["text"] == f"Joined group {GROUP}")

    # A group call both accept at the same moment: they dial each other, and each pair still
    # ends with one link. Then B leaves (nothing ends) and C leaves (A: "Everyone left").
    marks = {d: d.mark() for d in devices}
    expect(ada.command("call", to=group)["refusal"] is None, "the group call starts")
    for device in (ben, cleo):
        call_state(device, "ringing", since=marks[device])
    refs = {device: send(device, "accept") for device in (ben, cleo)}
    for device, ref in refs.items():
        answered(device, ref, "accept")
    wait_until("one connected link per pair", lambda: meshed(devices, ids))
    time.sleep(1)
    expect(meshed(devices, ids), "still one link per pair a moment later")
    for device in devices:
        others = [d for d in devices if d is not device]
        for other in others:
            wait_until(f"{device.name} hears {other.name}",
                       lambda: hears(device, ids[other], tones[other]))
        left = [t for t in device.logs(("",)) if "left the call" in t]
        expect(not left, f"{device.name}: nobody left: {left}")

    ben.command("hangUp")
    wait_until("A and C keep their link", lambda: all(
        len(current(d)["peers"]) == 1 and current(d)["state"] == "connected" for d in (ada, cleo)))
    time.sleep(1)
    expect(current(ada)["state"] == "connected", "A's call goes on without B")
    cleo.command("hangUp")
    ended = call_state(ada, "ended", since=marks[ada])
    expect(ended["endReason"] == "Everyone left", f"A is left alone: {ended}")
    for device in devices:
        cleared(device, marks[device])
    record = [m for m in ada.dump()["messages"] if m["kind"] == "call" and m["conv"] == group][-1]
    expect('"answered"' in record["text"] and '"people":2' in record["text"],
           f"A recorded the call with two people: {record}")

    # Everyone declines.
    marks = {d: d.mark() for d in devices}
    expect(ada.command("call", to=group)["refusal"] is None, "the call to decline starts")
    for device in (ben, cleo):
        call_state(device, "ringing", since=marks[device])
        device.command("hangUp")
    ended = call_state(ada, "ended", since=marks[ada])
    expect(ended["endReason"] == "No one answered", f"nobody answered: {ended}")
    for device in devices:
        cleared(device, marks[device])

    # The walkie-talkie: everyone links at once and nobody sends sound until they hold Talk.
    marks = {d: d.mark() for d in devices}
    expect(ada.command("walkie", to=group)["refusal"] is None, "the walkie-talkie opens")
    wait_until("the walkie-talkie's mesh", lambda: meshed(devices, ids))
    for device in devices:
        stats = current(device)
        expect(stats["walkie"] and not stats["micOn"] and not stats["micOpen"],
               f"{device.name} does not talk yet: {stats}")

    ada.command("talk", on=True)
    for device in (ben, cleo):
        wait_until(f"{device.name} hears A talk",
                   lambda: hears(device, ids[ada], TONES["a"]))
        expect(current(device)["talkers"] == [ids[ada]], f"{device.name} sees A talking")
    expect(silent_from(ben, ids[cleo]) and silent_from(cleo, ids[ben]),
           "B and C, who do not talk, are not heard")
    ada.command("talk", on=False)
    for device in (ben, cleo):
        wait_until(f"{device.name} hears A stop", lambda: silent_from(device, ids[ada]))

    # Pressed again 7 s after release: the same microphone. Released again and pressed 9 s
    # later: it was closed at 8 s and opens anew.
    ada.command("talk", on=True)
    since = ada.mark()
    ada.command("talk", on=False)
    released = time.monotonic()
    time.sleep(max(0, 7 * SCALE - (time.monotonic() - released)))
    ada.command("talk", on=True)
    expect(current(ada)["micOpen"], "the microphone stayed open")
    ada.mark()
    expect(not any(e.get("event") == "call" and e.get("walkie") and not e.get("micOpen")
                   for _, e in ada.events[since:]), "the microphone was never closed")
    since = ada.mark()
    ada.command("talk", on=False)
    released = time.monotonic()
    time.sleep(max(0, 9 * SCALE - (time.monotonic() - released)))
    ada.mark()
    closed = [e for _, e in ada.events[since:]
              if e.get("event") == "call" and e.get("walkie") and not e.get("micOpen")]
    expect(closed, "the microphone was closed 8 s after release")
    ada.command("talk", on=True)
    wait_until("the microphone opened again", lambda: current(ada)["micOpen"])
    wait_until("B hears A again", lambda: hears(ben, ids[ada], TONES["a"]))
    ada.command("talk", on=False)

    # A talk at 119 s after the last one postpones the quiet spell.
    last_talk = time.monotonic()
    time.sleep(119 * SCALE - (time.monotonic() - last_talk))
    ada.command("talk", on=True)
    ada.command("talk", on=False)
    last_talk = time.monotonic()
    time.sleep(10 * SCALE)
    for device in devices:
        expect(current(device)["state"] == "connected",
               f"{device.name}: the quiet spell was postponed")
    # The first to close it is whoever heard nothing for the whole spell first; the others
    # follow on its "bye".
    ends = {}
    for device in devices:
        at, event = device.wait_for("the walkie-talkie's end", lambda e: e.get("event") == "call"
                                    and e.get("state") == "ended", since=marks[device],
                                    timeout=WAIT + 120 * SCALE)
        ends[device] = (at, event["endReason"])
    first_at, first_reason = min(ends.values())
    summary = {d.name: (round(at - last_talk, 2), why) for d, (at, why) in ends.items()}
    expect(first_reason == "Walkie-talkie closed after a quiet spell",
           f"closed after the quiet spell: {summary}")
    expect(first_at - last_talk >= 118 * SCALE, f"not before the spell was over: {summary}")
    for device in devices:
        cleared(device, marks[device])

    stop_cleanly(network, devices)


if __name__ == "__main__":
    sys.exit(run(test))
