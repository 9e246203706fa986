#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_dispatch into fuzz/corpus/dispatch/.

Colons inside a field of the recording plugin's scripts are written %3A.

An input is a run of messages: u16 type, u16 id, u16 payload length, payload.
A reply (type 1) names the host's request it answers by its place among the
host's requests of that input (0 for the first); notify values name the
host's notify tokens the same way, from 1.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "dispatch")

REPLY, DESTROY, DESTROY_STREAM, NEW, NEW_STREAM = 1, 32, 33, 38, 39
SET_WINDOW, AS_FILE, URL_NOTIFY, WRITE, WRITE_READY = 42, 44, 45, 46, 47


def msg(msg_type, payload, msg_id=0):
    return struct.pack("<HHH", msg_type, msg_id, len(payload)) + payload


def cstr(text):
    return text.encode() + b"\0"


def new(instance, params=(), mime="application/x-kelvo-test", saved=b""):
    """msgNppNew; positions count from the type field (payload offset + 2)."""
    argc = len(params)
    fixed = 14 + 8 * argc + 4
    strings = b""

    def place(blob):
        nonlocal strings
        position = fixed + len(strings) + 2
        strings += blob
        return position

    mime_pos = place(cstr(mime))
    names = [place(cstr(n)) for n, _ in params]
    values = [place(cstr(v)) for _, v in params]
    saved_pos = place(saved) if saved else 0
    head = struct.pack("<HHhII", 1, instance, argc, len(saved), mime_pos)
    head += b"".join(struct.pack("<I", p) for p in names + values)
    head += struct.pack("<I", saved_pos)
    return msg(NEW, head + strings)


def destroy(instance):
    return msg(DESTROY, struct.pack("<H", instance))


def set_window(instance, window, width=100, height=80):
    return msg(SET_WINDOW, struct.pack("<HI8xII", instance, window, width, height))


def new_stream(instance, stream, url, mime="text/plain", end=0, notify=0):
    mime_b = cstr(mime)
    url_pos = 21 + len(mime_b) + 2
    head = struct.pack("<HHIIBII", instance, stream, end, 0, 0, notify, url_pos)
    return msg(NEW_STREAM, head + mime_b + cstr(url))


def write_ready(instance, stream):
    return msg(WRITE_READY, struct.pack("<HH", instance, stream))


def write(instance, stream, offset, data):
    return msg(WRITE, struct.pack("<HHii", instance, stream, offset, len(data)) + data)


def as_file(instance, stream, name):
    return msg(AS_FILE, struct.pack("<HH", instance, stream) + cstr(name))


def destroy_stream(instance, stream, reason=0):
    return msg(DESTROY_STREAM, struct.pack("<HHH", instance, stream, reason))


def url_notify(instance, reason, notify, url):
    return msg(URL_NOTIFY, struct.pack("<HHI", instance, reason, notify) + cstr(url))


def reply(nth, payload):
    return msg(REPLY, payload, nth)


SEEDS = {
    "window": new(1) + set_window(1, 0x123456) + set_window(1, 0x123456, 300, 200)
    + set_window(1, 0) + destroy(1),
    "stream": new(2, [("writeready", "100"), ("write_max", "5")])
    + new_stream(2, 7, "http://example.test/a", end=10) + write_ready(2, 7)
    + write(2, 7, 0, b"0123456789") + as_file(2, 7, "/tmp/kelvo-file")
    + destroy_stream(2, 7) + destroy(2),
    "geturl": new(3, [("on_new", "geturl:http%3A//example.test/:_self")])
    + reply(0, struct.pack("<H", 0)) + destroy(3),
    "url_notify": new(4, [("on_new", "geturlnotify:http%3A//example.test/n:~:1234")])
    + reply(0, struct.pack("<H", 0)) + url_notify(4, 0, 1, "http://example.test/n")
    + destroy(4),
    "notify_stream": new(5, [("on_new", "posturlnotify:http%3A//example.test/p:~:body:0:99")])
    + reply(0, struct.pack("<H", 0))
    + new_stream(5, 9, "http://example.test/p", notify=1) + destroy_stream(5, 9, 1)
    + url_notify(5, 1, 1, "http://example.test/p") + destroy(5),
    "own_stream": new(6, [("on_setwindow", "newstream:text/html:_blank;write:12;destroystream:0")])
    + set_window(6, 0x222222)
    + reply(0, struct.pack("<HH", 0, 3)) + reply(1, struct.pack("<i", 12))
    + reply(2, struct.pack("<H", 0)) + destroy(6),
    "browser_values": new(7, [("on_new", "uagent;getvalue:5;status:busy;getvalue:1;reload:1")])
    + reply(0, cstr("Kelvo/1.0")) + reply(1, struct.pack("<HHB", 0, 1, 1)) + destroy(7),
    "request_read": new(8, [("on_newstream", "requestread:0:10:20:5")])
    + new_stream(8, 4, "http://example.test/r") + reply(0, struct.pack("<H", 0))
    + destroy_stream(8, 4) + destroy(8),
    "nested": new(9, [("on_new", "geturl:http%3A//example.test/slow:~")])
    + set_window(9, 0x333333) + new_stream(9, 1, "http://example.test/s")
    + write(9, 1, 0, b"abc") + reply(0, struct.pack("<H", 0)) + destroy(9),
    "saved_data": new(10, [("destroy_saved", "keep me")], saved=b"old state")
    + destroy(10) + destroy(10),
    "refusals": new(11, [("newp", "error:1")]) + new(12, [("newstream", "error:7")])
    + new_stream(12, 2, "http://example.test/x") + write(12, 2, 0, b"never")
    + destroy(12),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
