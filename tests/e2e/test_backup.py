#!/usr/bin/env python3
"""A device restored from a backup is the device that made it.

Device A (Ada) and device C (Cleo) talk; A sends a file too. A makes a backup with its photos
and files and stops for good. A fresh device F starts in a namespace of its own (another
address), stages a restore of A's backup and stops; when it starts again it has A's id, chats
and file, and the text C sends to A next reaches it, as does its answer to C.

Exit status 77 (skipped) when network namespaces cannot be made here (not root).
"""
import hashlib
import os
import sys

from devices import expect, make_file, meet, run, started, stop_cleanly

PASSPHRASE = "a long passphrase, typed as is "
NAME = "photo.bin"


def texts_of(dump, conv):
    return [m["text"] for m in dump["messages"] if m["kind"] == "text" and m["conv"] == conv]


def received_text(text):
    return lambda e: e.get("event") == "message" and e.get("text") == text


def test(network):
    network.up("a", "c", "f")
    source = os.path.join(network.work, NAME)
    digest = make_file(source, 2 * 1024 * 1024)

    ada = network.start("a", "Ada")
    cleo = network.start("c", "Cleo")
    ada_self, cleo_self = started(ada), started(cleo)
    ada_id, cleo_id = ada_self["id"], cleo_self["id"]
    meet(ada, cleo, ada_self, cleo_self)
    ada.command("addContact", id=cleo_id)
    ada.command("send", to=cleo_id, text="before the move")
    cleo.wait_for("the first text", received_text("before the move"))
    file_id = ada.command("sendFile", to=cleo_id, path=source)["id"]
    ada.wait_for("the file delivered", lambda e: e.get("event") == "delivery"
                 and e.get("messageId") == file_id and e.get("state") == "done")
    cleo.command("send", to=ada_id, text="got it")
    ada.wait_for("the answer", received_text("got it"))

    backup = os.path.join(network.work, "Tolvia backup.tolvia")
    ada.command("backup", path=backup, passphrase=PASSPHRASE, files=True, timeout=120)
    expect(os.path.getsize(backup) > 2 * 1024 * 1024, "the backup holds the file")
    before = ada.dump()
    expect(ada.stop() == 0, "Ada stopped cleanly")

    fresh = network.start("f", "Fresh")
    fresh_self = started(fresh)
    expect(fresh_self["id"] != ada_id, "the fresh device has an identity of its own")
    fresh.command("stage", path=backup, passphrase=PASSPHRASE, timeout=120)
    expect(fresh.stop() == 0, "the fresh device stopped cleanly")

    restored = network.start("f", "Ada", fresh.folder)
    restored_self = started(restored)
    expect(restored_self["id"] == ada_id, f"the restored device is Ada: {restored_self}")
    expect(restored_self["key"] == ada_self["key"], "with Ada's key")
    after = restored.dump()
    expect(texts_of(after, cleo_id) == texts_of(before, cleo_id),
           f"with Ada's chat: {texts_of(after, cleo_id)}")
    files = [m for m in after["messages"] if m["kind"] == "file"]
    expect(len(files) == 1 and files[0]["filePath"] and files[0]["filePath"].startswith(
        os.path.join(restored.folder, "support", "files")), f"and Ada's file, moved: {files}")
    with open(files[0]["filePath"], "rb") as f:
        expect(hashlib.sha256(f.read()).hexdigest() == digest, "whole")
    expect(any(c["id"] == cleo_id for c in after["contacts"]), "Cleo is still a contact")

    # C's next message to A reaches the restored device, and its answer reaches C.
    meet(restored, cleo, restored_self, cleo_self)
    cleo.command("send", to=ada_id, text="are you there?")
    restored.wait_for("Cleo's text after the move", received_text("are you there?"))
    restored.command("send", to=cleo_id, text="yes, on a new device")
    cleo.wait_for("the answer from the restored device", received_text("yes, on a new device"))
    stop_cleanly(network, [restored, cleo])


if __name__ == "__main__":
    sys.exit(run(test))
