#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_reader into fuzz/corpus/reader/."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "reader")


def chunk(msg_id, remaining, msg_type, payload, length=None):
    if length is None:
        length = len(payload) + 2
    return b"KELV" + struct.pack("<HIHH", msg_id, remaining, length, msg_type) + payload


def message(msg_id, msg_type, payload, pieces):
    """One message cut into chunks of the given payload sizes."""
    out, sent = b"", 0
    for i, size in enumerate(pieces):
        part = payload[sent:sent + size]
        sent += size
        out += chunk(msg_id, len(payload) - sent, msg_type if i == 0 else 4, part)
    return out


SEEDS = {
    "empty_reply": chunk(7, 0, 1, b""),
    "single_chunk_new": chunk(1, 0, 38, b"\x01\x00application/x-test\x00\x02\x00"),
    "three_chunks": message(3, 46, b"0123456789abcdefghij", [5, 7, 8]),
    "two_messages": chunk(0, 0, 1, b"\x00\x00") + chunk(9, 0, 3, b""),
    "more_than_promised": chunk(2, 2, 46, b"abc") + chunk(2, 0, 4, b"defgh"),
    "unterminated_string": chunk(4, 0, 82, b"status text"),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
