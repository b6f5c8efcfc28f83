"""A reader and writer of Tolvia backup files, written apart from the app from the file format
alone, so that a backup the app makes is checked by code that shares nothing with it.

  backup_format.py read FILE PASSPHRASE OUTDIR
      Opens the backup, writes each entry below OUTDIR at its name and prints one JSON line:
      {"header": {...}, "entries": [{"name", "size"}], "chunks": [plaintext bytes of each chunk],
       "plaintext": total bytes}.
  backup_format.py write FILE PASSPHRASE RECIPE
      Writes a backup from the JSON file RECIPE:
      {"header": {key: value, ...} (over the defaults), "omit": [header keys left out],
       "headerBytes": raw header text (in place of the object), "rounds": n,
       "entries": [{"name": text, "path": file} | {"name": text, "text": content}
                   | {"nameHex": hex bytes, "text": content}],
       "noEnd": true (no end marker), "noBody": true (nothing after the header)}
"""

import base64
import hashlib
import hmac
import json
import os
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"CORVANE-BACKUP-1\n"
CHECK_LABEL = b"corvane-backup-check"
CHUNK_LABEL = b"corvane-bkchunk"
CHUNK = 1048576
TAG = 16
MAX_HEADER = 65536
ROUNDS = 210000


class FormatError(Exception):
    pass


def derive(passphrase: bytes, salt: bytes, rounds: int) -> bytes:
    return hashlib.pbkdf2_hmac("sha256", passphrase, salt, rounds, 32)


def check_of(key: bytes) -> str:
    return base64.b64encode(hmac.new(key, CHECK_LABEL, hashlib.sha256).digest()[:16]).decode()


def aad(last: bool) -> bytes:
    return CHUNK_LABEL + (b"1" if last else b"0")


def nonce(prefix: bytes, index: int) -> bytes:
    return prefix + struct.pack(">I", index)


def read(path, passphrase: bytes):
    with open(path, "rb") as f:
        data = f.read()
    if data[:17].decode("utf-8", "replace") != MAGIC.decode():
        raise FormatError("Not a Tolvia backup")
    if len(data) < 21:
        raise FormatError("cut off before the header length")
    (h,) = struct.unpack(">I", data[17:21])
    if h > MAX_HEADER:
        raise FormatError("Not a Tolvia backup")
    header = json.loads(data[21:21 + h].decode("utf-8"))
    if not isinstance(header, dict):
        raise FormatError("Not a Tolvia backup")
    salt = base64.b64decode(header["salt"], validate=True)
    prefix = base64.b64decode(header["prefix"], validate=True)
    key = derive(passphrase, salt, header.get("rounds", ROUNDS))
    if not hmac.compare_digest(check_of(key), header["check"]):
        raise FormatError("wrong passphrase")
    gcm = AESGCM(key)
    at = 21 + h
    index = 0
    plain = bytearray()
    chunks = []
    while at < len(data):
        n = min(len(data) - at, CHUNK + TAG)
        last = at + n == len(data)
        piece = gcm.decrypt(nonce(prefix, index), data[at:at + n], aad(last))
        chunks.append(len(piece))
        plain += piece
        at += n
        index += 1
    entries = []
    p = 0
    while True:
        (n,) = struct.unpack(">I", plain[p:p + 4])
        name = plain[p + 4:p + 4 + n].decode("utf-8")
        (length,) = struct.unpack(">Q", plain[p + 4 + n:p + 12 + n])
        p += 12 + n
        if n == 0:
            break
        content = bytes(plain[p:p + length])
        if len(content) != length:
            raise FormatError("entry longer than the body")
        entries.append((name, content))
        p += length
    return header, entries, chunks, len(plain)


def write(path, passphrase: bytes, recipe):
    salt = os.urandom(16)
    prefix = os.urandom(8)
    rounds = recipe.get("rounds", ROUNDS)
    key = derive(passphrase, salt, rounds)
    plain = bytearray()
    total = 0
    for entry in recipe.get("entries", []):
        if "path" in entry:
            with open(entry["path"], "rb") as f:
                content = f.read()
        else:
            content = entry["text"].encode("utf-8")
        name = bytes.fromhex(entry["nameHex"]) if "nameHex" in entry else entry["name"].encode()
        if name != b"settings.json":
            total += len(content)
        plain += struct.pack(">I", len(name)) + name + struct.pack(">Q", len(content)) + content
    if not recipe.get("noEnd"):
        plain += bytes(12)
    header = {
        "v": 1,
        "name": "Python",
        "id": "0" * 32,
        "created": int(time.time() * 1000),
        "files": True,
        "size": total,
        "salt": base64.b64encode(salt).decode(),
        "check": check_of(key),
        "rounds": rounds,
        "prefix": base64.b64encode(prefix).decode(),
        "filesDir": "/nowhere/files",
    }
    header.update(recipe.get("header", {}))
    for omitted in recipe.get("omit", []):
        header.pop(omitted, None)
    if "headerBytes" in recipe:
        header_bytes = recipe["headerBytes"].encode("utf-8")
    else:
        header_bytes = json.dumps(header, separators=(",", ":")).encode("utf-8")
    gcm = AESGCM(key)
    body = bytearray()
    if not recipe.get("noBody"):
        count = max(1, -(-len(plain) // CHUNK))
        for i in range(count):
            piece = bytes(plain[i * CHUNK:(i + 1) * CHUNK])
            body += gcm.encrypt(nonce(prefix, i), piece, aad(i == count - 1))
    with open(path, "wb") as f:
        f.write(MAGIC + struct.pack(">I", len(header_bytes)) + header_bytes + body)


def main(argv):
    if len(argv) == 5 and argv[1] == "read":
        header, entries, chunks, plaintext = read(argv[2], argv[3].encode("utf-8"))
        for name, content in entries:
            target = os.path.join(argv[4], name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(content)
        print(json.dumps({"header": header,
                          "entries": [{"name": n, "size": len(c)} for n, c in entries],
                          "chunks": chunks, "plaintext": plaintext}))
        return 0
    if len(argv) == 5 and argv[1] == "write":
        with open(argv[4], encoding="utf-8") as f:
            recipe = json.load(f)
        write(argv[2], argv[3].encode("utf-8"), recipe)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
