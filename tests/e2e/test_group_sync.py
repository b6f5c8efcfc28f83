#!/usr/bin/env python3
"""A group member that was away catches up, from another member, on what it missed.

Devices A (Ada), B (Ben) and C (Cleo) run in network namespaces of their own with real Avahi,
the device server and SQLite files. A makes a group of the three; B and C join it. C stops. A and
B talk in the group: texts from both, a reaction from each, an edit and a file of a few MiB from
B. Everything B sent reaches A, and then B stops too, so that the deliveries B's lanes hold for C
cannot reach it: when C starts again in its folder only A is there, and C must get B's items
(and B's file, fetched from A) by catching up with A. In the end C holds every item of the group
with the same ids, the edit and the reactions, and B's file with its SHA-256; its log says
"Caught up <n> messages from Ada" with n at least the number of B's items. B then comes back:
its lanes find C already holding everything, every delivery ends done and nothing doubles.
No device logs an error or a failed catch-up.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import hashlib
import os
import re
import sys
import time

from devices import expect, is_log, meet, run, started, stop_cleanly, wait_until

GROUP = "Trip \u00b7 \u00e9t\u00e9"
FILE_NAME = "route.bin"
FILE_SIZE = 4 * 1024 * 1024 + 12345  # a few MiB, not a whole number of 64 KiB chunks
# C catches up when it sees A again, or on every third tick (60 s) at the latest; the file
# comes after the items. Generous for a slow, busy machine.
CATCH_UP_WAIT = 150.0
FAILED_CATCH_UP = re.compile(r"Catch-up with .* failed: ")


def make_file(path):
    data = os.urandom(FILE_SIZE)
    with open(path, "wb") as f:
        f.write(data)
    return hashlib.sha256(data).hexdigest()


def group_items(dump, group_id):
    """The group's items (its changes included) by id."""
    return {m["id"]: m for m in dump["messages"] if m["conv"] == group_id}


def group_of(dump, group_id):
    found = [g for g in dump["groups"] if g["id"] == group_id]
    return found[0] if found else None


def check_copy(group, reference, who):
    """The device's copy of the group is the reference's: name, version and who is in it."""
    expect(group is not None, f"{who} holds the group")
    expect(group["name"] == reference["name"] and group["version"] == reference["version"]
           and not group["left"], f"{who}'s group {group} is not {reference}")
    members = {m["id"]: m["name"] for m in group["members"]}
    want = {m["id"]: m["name"] for m in reference["members"]}
    expect(members == want, f"{who}'s members {members} are not {want}")


def states_to(dump, recipient_id, ids):
    """The delivery states of the items to one recipient."""
    return {d["messageId"]: d["state"] for d in dump["deliveries"]
            if d["recipientId"] == recipient_id and d["messageId"] in ids}


def delivered(device, recipient_id, ids):
    """The device's dump once each of the items has its delivery to the recipient done."""
    dump = device.dump()
    states = states_to(dump, recipient_id, ids)
    return dump if len(states) == len(ids) and set(states.values()) == {"done"} else None


def holds(device, group_id, ids, files=()):
    """The device's dump once it holds all the items, and the file items' files whole."""
    dump = device.dump()
    items = group_items(dump, group_id)
    if not set(ids) <= items.keys():
        return None
    if any(not items[i]["filePath"] for i in files):
        return None
    return dump


def send_texts(device, group_id, texts):
    ids = []
    for text in texts:
        ids.append(device.command("send", to=group_id, text=text)["id"])
        time.sleep(0.003)  # items are ordered by their time in milliseconds
    expect(all(ids) and len(set(ids)) == len(ids), f"new distinct ids for each text: {ids}")
    return ids


def check_same(dump, reference, group_id, who):
    """The device holds the group's items exactly as the reference does."""
    items, want = group_items(dump, group_id), group_items(reference, group_id)
    expect(items.keys() == want.keys(),
           f"{who} holds the group's items: missing {sorted(want.keys() - items.keys())}, "
           f"extra {sorted(items.keys() - want.keys())}")
    for item_id, expected in want.items():
        got = items[item_id]
        for field in ("kind", "ts", "senderId", "text", "fileName", "fileSize", "editedText",
                      "reactions"):
            expect(got[field] == expected[field],
                   f"{who}'s {expected['kind']} {item_id}: {field} {got[field]!r} != "
                   f"{expected[field]!r}")
    ids = [m["id"] for m in dump["messages"]]
    expect(len(ids) == len(set(ids)), f"{who} holds no item twice")


def test(network):
    network.up("a", "b", "c")
    source = os.path.join(network.work, FILE_NAME)
    expected_sha = make_file(source)

    ada = network.start("a", "Ada")
    ben = network.start("b", "Ben")
    cleo = network.start("c", "Cleo")
    selves = {d: started(d) for d in (ada, ben, cleo)}
    ada_id, ben_id, cleo_id = (selves[d]["id"] for d in (ada, ben, cleo))
    meet(ada, ben, selves[ada], selves[ben])
    meet(ada, cleo, selves[ada], selves[cleo])
    meet(ben, cleo, selves[ben], selves[cleo])

    # A makes the group; the event that says so brings it to B and C.
    members = [{"id": ben_id, "name": "Ben"}, {"id": cleo_id, "name": "Cleo"}]
    group_id = ada.command("createGroup", name=GROUP, members=members)["id"]
    expect(group_id.startswith("g_"), f"a group id: {group_id}")
    ada.wait_for("the creation line", is_log(f"Created group {GROUP} with 2 others"))
    for device in (ben, cleo):
        device.wait_for("joining the group", is_log(f"Joined group {GROUP}"))
    first = send_texts(ada, group_id, ["hello both of you"])
    created = [i for i, m in group_items(ada.dump(), group_id).items() if m["kind"] == "event"]
    expect(len(created) == 1, f"one creation event on A: {created}")
    before = created + first
    for peer_id in (ben_id, cleo_id):
        wait_until("A's first items delivered", lambda: delivered(ada, peer_id, before))
    own = group_of(ada.dump(), group_id)
    expect(own and own["name"] == GROUP and not own["left"], f"A's group: {own}")
    expect(own["members"] == [{"id": ada_id, "name": "Ada"}] + members,
           f"A's members, the creator first: {own['members']}")
    for device in (ben, cleo):
        dump = wait_until(f"A's first items on {device.name}",
                          lambda: holds(device, group_id, before))
        check_copy(group_of(dump, group_id), own, device.name)

    # C goes away; A and B see it go.
    folder_c = cleo.folder
    marks = {d: d.mark() for d in (ada, ben)}
    status = cleo.stop()
    expect(status == 0, f"Cleo exited with {status}")
    for device in (ada, ben):
        device.wait_for("C gone", is_log(f"Lost Cleo \u00b7 {cleo_id[:4]}"), since=marks[device])

    # A and B talk while C is away.
    away_a, away_b = [], []
    away_a += send_texts(ada, group_id, ["C is away: are you there, Ben?"])
    away_b += send_texts(ben, group_id, ["here, Ada", "typo hree"])
    # B's items must have reached A before A can pass them on, and A reacts to one of them.
    wait_until("B's first texts at A", lambda: holds(ada, group_id, away_b))
    away_b.append(ben.command("edit", id=away_b[1], text="typo here")["id"])
    away_b.append(ben.command("react", id=away_a[0], emoji="\U0001f44d")["id"])
    away_a.append(ada.command("react", id=away_b[0], emoji="\u2764\ufe0f")["id"])
    file_id = ben.command("sendFile", to=group_id, path=source)["id"]
    away_b.append(file_id)
    away_b += send_texts(ben, group_id, ["that was the route"])
    away_a += send_texts(ada, group_id, ["got it, thanks"])
    expect(all(away_a + away_b), f"every item has an id: {away_a} {away_b}")

    begin = time.monotonic()
    dump_b = wait_until("B's items delivered to A", lambda: delivered(ben, ada_id, away_b),
                        timeout=CATCH_UP_WAIT)
    wait_until("A's items delivered to B", lambda: delivered(ada, ben_id, away_a))
    dump_a = wait_until("everything on A", lambda: holds(ada, group_id, away_a + away_b,
                                                         files=[file_id]))
    print(f"group: B's {len(away_b)} items (a {FILE_SIZE // 1024} KiB file among them) were at A "
          f"{time.monotonic() - begin:.1f} s after they were sent", flush=True)
    expect(group_items(dump_a, group_id)[file_id]["sha256"] == expected_sha, "A has B's file")
    dump_b = wait_until("everything on B", lambda: holds(ben, group_id, away_a + away_b))
    check_same(dump_b, dump_a, group_id, "B")
    items_a = group_items(dump_a, group_id)
    expect(items_a[away_b[1]]["editedText"] == "typo here", f"the edit: {items_a[away_b[1]]}")
    expect(items_a[away_a[0]]["reactions"] == {ben_id: "\U0001f44d"},
           f"B's reaction: {items_a[away_a[0]]}")
    expect(items_a[away_b[0]]["reactions"] == {ada_id: "\u2764\ufe0f"},
           f"A's reaction: {items_a[away_b[0]]}")
    # Nothing has reached C: the lanes of both keep its deliveries pending.
    for device, dump, ids in ((ada, dump_a, away_a), (ben, dump_b, away_b)):
        states = states_to(dump, cleo_id, ids)
        expect(len(states) == len(ids) and set(states.values()) == {"pending"},
               f"{device.name}'s deliveries to the stopped C are pending: {states}")

    # B goes too: what it sent can now reach C only through A.
    folder_b = ben.folder
    mark = ada.mark()
    status = ben.stop()
    expect(status == 0, f"Ben exited with {status}")
    ada.wait_for("B gone", is_log(f"Lost Ben \u00b7 {ben_id[:4]}"), since=mark)

    back_at = time.monotonic()
    cleo = network.start("c", "Cleo", folder_c)
    expect(started(cleo)["id"] == cleo_id, "C keeps its id")
    dump_c = wait_until("C holding everything", lambda: holds(
        cleo, group_id, away_a + away_b, files=[file_id]), timeout=CATCH_UP_WAIT)
    print(f"group: C had every item and B's file {time.monotonic() - back_at:.1f} s after its "
          f"restart", flush=True)
    got = group_items(dump_c, group_id)[file_id]
    expect(got["kind"] == "file" and got["fileName"] == FILE_NAME and got["fileSize"] == FILE_SIZE
           and got["senderId"] == ben_id and not got["outgoing"], f"C's file item: {got}")
    expect(os.path.getsize(got["filePath"]) == FILE_SIZE, "C's file has the size")
    expect(got["sha256"] == expected_sha, f"C's file is B's: {got['sha256']} != {expected_sha}")
    expect(not os.path.exists(got["filePath"] + ".part"), "no partial file is left on C")
    kb = round(FILE_SIZE / 1024)
    cleo.wait_for("C receiving the file", is_log(f"Received {FILE_NAME} ({kb} KB)"))
    check_same(dump_c, dump_a, group_id, "C")

    # A's lanes reach C too (or find it already holding their items).
    wait_until("A's items delivered to C", lambda: delivered(ada, cleo_id, away_a),
               timeout=CATCH_UP_WAIT)
    caught = [int(m.group(1)) for m in (re.fullmatch(r"Caught up (\d+) messages? from Ada", t)
                                        for t in cleo.logs(("Caught up ",))) if m]
    expect(caught, f"C caught up from A: {cleo.logs(('Caught up ',))}")
    # B's items came only by catching up; A's may have come either way.
    expect(len(away_b) <= sum(caught) <= len(away_a) + len(away_b),
           f"C caught up {caught} items; B sent {len(away_b)} and A {len(away_a)} meanwhile")
    print(f"group: C caught up {sum(caught)} items from A in {len(caught)} round(s)", flush=True)

    # B comes back: its lanes find C holding everything already, and nothing doubles.
    back_at = time.monotonic()
    ben = network.start("b", "Ben", folder_b)
    expect(started(ben)["id"] == ben_id, "B keeps its id")
    wait_until("B's items delivered to C", lambda: delivered(ben, cleo_id, away_b),
               timeout=CATCH_UP_WAIT)
    print(f"group: B's lanes ended done {time.monotonic() - back_at:.1f} s after its restart",
          flush=True)
    final_a = ada.dump()
    check_same(final_a, dump_a, group_id, "A")
    check_same(ben.dump(), final_a, group_id, "B")
    check_same(cleo.dump(), final_a, group_id, "C")
    for device in (ben, cleo):
        check_copy(group_of(device.dump(), group_id), group_of(final_a, group_id), device.name)

    stop_cleanly(network, (ada, ben, cleo))
    for device in network.devices:
        failed = [t for t in device.logs(("Catch-up with ",)) if FAILED_CATCH_UP.match(t)]
        expect(not failed, f"{device.name} failed to catch up: {failed}")


if __name__ == "__main__":
    sys.exit(run(test))
