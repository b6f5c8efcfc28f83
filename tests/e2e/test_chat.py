#!/usr/bin/env python3
"""Texts between two devices on a real network arrive whole, in order, once, and survive restarts.

Device A (Alice) and device B (Bob) run in network namespaces of their own with real Avahi, the
real device server and real SQLite files. A sends a row of texts to B; B must end with exactly
those texts in order and A must see every delivery done. B is then stopped and started again in
the same folder: what it received is still there. A sends more while B is away, and more once it
is back; its delivery lane reaches the restarted B, and both end with the same items.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import sys
import time

from devices import (WAIT, expect, is_log, meet, peer_at, run, started, stop_cleanly,
                     wait_until)

FIRST = 20  # texts sent while both run
AWAY = 5  # texts sent while B is stopped
AFTER = 5  # texts sent once B is back


def send_texts(device, to, texts):
    """Sends the texts one after the other; the new items' ids in the same order."""
    ids = []
    for text in texts:
        ids.append(device.command("send", to=to, text=text)["id"])
        # Items are ordered by their time in milliseconds: one a millisecond at least, as a
        # person typing would.
        time.sleep(0.003)
    expect(all(ids) and len(set(ids)) == len(ids), f"new distinct ids for each text: {ids}")
    return ids


def texts_of(dump, conv):
    """The text items of the conversation in the dump, in order (the dump is by time)."""
    return [m for m in dump["messages"] if m["kind"] == "text" and m["conv"] == conv]


def all_delivered(alice, ids):
    """A's dump once every one of the items has its delivery done and shows it, else None."""
    dump = alice.dump()
    states = {}
    for d in dump["deliveries"]:
        states.setdefault(d["messageId"], []).append(d["state"])
    status = {m["id"]: m["status"] for m in dump["messages"]}
    if all(states.get(i) == ["done"] and status.get(i) == "delivered" for i in ids):
        return dump
    return None


def received(bob, conv, count):
    """B's dump once it holds count texts of the conversation, else None."""
    dump = bob.dump()
    return dump if len(texts_of(dump, conv)) >= count else None


def check_sent(dump, bob_id, ids, texts):
    sent = texts_of(dump, bob_id)
    expect([m["id"] for m in sent] == ids, f"A's items in sending order: {sent}")
    expect([m["text"] for m in sent] == texts, f"A's texts: {[m['text'] for m in sent]}")
    for m in sent:
        expect(m["outgoing"] and m["status"] == "delivered", f"A's item not delivered: {m}")


def check_received(dump, alice_id, ids, texts):
    got = texts_of(dump, alice_id)
    expect([m["text"] for m in got] == texts,
           f"B's texts in order: {[m['text'] for m in got]} != {texts}")
    expect([m["id"] for m in got] == ids, f"B's items have A's ids: {[m['id'] for m in got]}")
    for m in got:
        expect(not m["outgoing"] and m["status"] == "received" and m["senderId"] == alice_id,
               f"B's item is not a received text from A: {m}")


def item_ids(dump):
    """Ids of the conversation items, leaving out the changes (read receipts) that go with them."""
    return sorted(m["id"] for m in dump["messages"] if m["kind"] not in ("op", "meta"))


def test(network):
    network.up("a", "b")
    alice = network.start("a", "Alice")
    bob = network.start("b", "Bob")
    alice_self, bob_self = started(alice), started(bob)
    alice_id, bob_id = alice_self["id"], bob_self["id"]
    meet(alice, bob, alice_self, bob_self)
    alice.command("addContact", id=bob_id)

    begin = time.monotonic()
    texts = [f"hello {i:02d} \u00b7 \u00e9t\u00e9 \U0001f600" for i in range(1, FIRST + 1)]
    ids = send_texts(alice, bob_id, texts)
    dump_a = wait_until("delivery of the first texts", lambda: all_delivered(alice, ids))
    dump_b = wait_until("the first texts on B", lambda: received(bob, alice_id, FIRST))
    print(f"chat: {FIRST} texts delivered in {time.monotonic() - begin:.3f} s", flush=True)
    check_sent(dump_a, bob_id, ids, texts)
    check_received(dump_b, alice_id, ids, texts)

    # B goes away and comes back in the same folder: what it received was stored. A notices
    # that B went, so that B's return is news to it.
    folder_b = bob.folder
    status = bob.stop()
    expect(status == 0, f"Bob exited with {status}")
    alice.wait_for("B gone", is_log(f"Lost Bob \u00b7 {bob_id[:4]}"))
    away_texts = [f"while away {i}" for i in range(1, AWAY + 1)]
    away_ids = send_texts(alice, bob_id, away_texts)
    pending = alice.dump()
    for d in pending["deliveries"]:
        if d["messageId"] in away_ids:
            expect(d["state"] == "pending", f"a delivery to the stopped B is pending: {d}")

    mark = alice.mark()
    back_at = time.monotonic()
    bob = network.start("b", "Bob", folder_b)
    bob_again = started(bob)
    expect(bob_again["id"] == bob_id, f"B keeps its id: {bob_again['id']} != {bob_id}")
    stored = bob.dump()
    # The texts sent while B was away may already be arriving: the first ones come first.
    check_received({"messages": texts_of(stored, alice_id)[:FIRST]}, alice_id, ids, texts)
    alice.wait_for("the restarted B", peer_at(bob_id, bob_again["port"]), since=mark)

    after_texts = [f"after {i}" for i in range(1, AFTER + 1)]
    after_ids = send_texts(alice, bob_id, after_texts)
    every_id = ids + away_ids + after_ids
    every_text = texts + away_texts + after_texts
    dump_a = wait_until("delivery to the restarted B", lambda: all_delivered(alice, every_id))
    dump_b = wait_until("every text on B", lambda: received(bob, alice_id, len(every_id)))
    print(f"chat: B was back and had every text {time.monotonic() - back_at:.3f} s after its "
          f"restart", flush=True)
    check_sent(dump_a, bob_id, every_id, every_text)
    check_received(dump_b, alice_id, every_id, every_text)

    # B restarts at once this time, before A notices it went: nothing tells A that B is back,
    # and its housekeeping tick (every 20 s) has to bring the texts sent meanwhile.
    status = bob.stop()
    expect(status == 0, f"Bob exited with {status}")
    quick_texts = [f"quick {i}" for i in range(1, AWAY + 1)]
    quick_ids = send_texts(alice, bob_id, quick_texts)
    back_at = time.monotonic()
    bob = network.start("b", "Bob", folder_b)
    started(bob)
    every_id += quick_ids
    every_text += quick_texts
    dump_a = wait_until("delivery after a quick restart", lambda: all_delivered(alice, every_id),
                        timeout=WAIT + 30)
    dump_b = wait_until("every text on B", lambda: received(bob, alice_id, len(every_id)))
    print(f"chat: B had the texts sent during a quick restart {time.monotonic() - back_at:.3f} s "
          f"after it", flush=True)
    check_sent(dump_a, bob_id, every_id, every_text)
    check_received(dump_b, alice_id, every_id, every_text)
    expect(item_ids(dump_a) == item_ids(dump_b),
           f"both hold the same items: {item_ids(dump_a)} != {item_ids(dump_b)}")

    stop_cleanly(network, (alice, bob))


if __name__ == "__main__":
    sys.exit(run(test))
