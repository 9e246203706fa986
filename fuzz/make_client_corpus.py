#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_client into fuzz/corpus/client/.

Each seed is what a well-behaved host would send to the calls fuzz_client
makes (ids 0 to 7, see its header): the replies, and host requests served in
between, every type of them with its exact layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "client")


def message(msg_id, msg_type, payload, piece=65500):
    out, sent = b"", 0
    while True:
        part = payload[sent:sent + piece]
        sent += len(part)
        out += b"KELV" + struct.pack("<HIHH", msg_id, len(payload) - sent, len(part) + 2,
                                     msg_type if out == b"" else 4) + part
        if sent >= len(payload):
            return out


def reply(msg_id, payload):
    return message(msg_id, 1, payload)


def u16(v):
    return struct.pack("<H", v)


def i16(v):
    return struct.pack("<h", v)


def u32(v):
    return struct.pack("<I", v)


def i32(v):
    return struct.pack("<i", v)


def z(s):
    return s.encode() + b"\0"


INSTANCE = 1


def get_url(url, target=None):
    u = len(url)
    return u16(INSTANCE) + u32(u + 9 if target else 0) + z(url) + (z(target) if target else b"")


def post_url(url, target, data, file_flag=0):
    u, t = len(url), len(target) + 1 if target else 0
    return (u16(INSTANCE) + bytes([file_flag]) + u32(u + 18 if target else 0) + u32(u + t + 18) +
            u32(len(data)) + z(url) + (z(target) if target else b"") + data)


def get_url_notify(url, target, notify):
    u = len(url)
    return (u16(INSTANCE) + u32(notify) + u32(u + 11 if target else 0) + z(url) +
            (z(target) if target else b""))


def post_url_notify(url, target, data, notify, file_flag=0):
    u, t = len(url), len(target) + 1 if target else 0
    return (u16(INSTANCE) + u32(notify) + u32(u + 20 if target else 0) + u32(len(data)) +
            bytes([file_flag]) + u32(u + t + 20) + z(url) + (z(target) if target else b"") + data)


def new_stream(mime, target=None):
    m = len(mime)
    return u16(INSTANCE) + u32(m + 7 if target else 0) + z(mime) + (z(target) if target else b"")


def npn_write(stream, data):
    return u16(INSTANCE) + u16(stream) + i32(len(data)) + data


def request_read(stream, ranges):
    out = u16(INSTANCE) + u16(stream) + u16(len(ranges))
    for offset, length in ranges:
        out += i32(offset) + u32(length)
    return out


# The reply payloads of the fixed calls, in order.
REPLIES = [
    u16(0),               # msgNppNew: made
    i16(0),               # msgNppSetWindow
    i16(0) + bytes([0]),  # msgNppNewStream: NP_NORMAL
    i32(65536),           # msgNppWriteReady
    i32(3),               # msgNppWrite
    u16(0),               # msgNppDestroyStream
    i32(0),               # round trip
    i32(0),               # msgNppDestroy: no saved data
]


def session(extras, nested=None, replace=None):
    """The replies, with host requests placed before the reply of some calls.
    A call in `nested` first gets the msgNpnGetUrl payload given for it,
    whose handler's own call (a msgNppWriteReady) is answered before the
    outer reply; the ids of the later calls move up by one."""
    nested = nested or {}
    replace = replace or {}
    out, next_id = b"", 0
    for i, payload in enumerate(REPLIES):
        mine = next_id
        next_id += 1
        out += extras.get(i, b"")
        if i in nested:
            out += message(90 + i, 68, nested[i]) + reply(next_id, i32(0))
            next_id += 1
        out += replace.get(i, lambda m: reply(m, payload))(mine)
    return out


SEEDS = {
    "replies_only": session({}),
    "requests_inside_new": session({0: message(0, 83, u16(INSTANCE)) +
                                       message(1, 82, u16(INSTANCE) + z("loading"))},
                                   nested={0: get_url("http://nested/")}),
    "url_with_target": session({}, nested={1: get_url("http://a/", "_blank")}),
    "plugin_stream": session({3: message(0, 76, new_stream("text/plain", "_self")) +
                                 message(1, 85, npn_write(2 + len("text/plain"), b"hello")) +
                                 message(2, 64, u16(INSTANCE) + u16(12) + u16(0))}),
    "posts": session({1: message(0, 77, post_url("http://p/", None, b"a=1")) +
                         message(1, 78, post_url_notify("http://p/", "t", b"b=2", 0x1234)) +
                         message(2, 69, get_url_notify("http://n/", None, 0x99))}),
    "read_ranges": session({4: message(0, 80, request_read(1, [(0, 10), (100, 5)]))}),
    "values": session({2: message(0, 70, u16(INSTANCE) + u16(4)) +
                          message(1, 70, u16(INSTANCE) + u16(6)) +
                          message(2, 79, bytes([1]))}),
    "saved_data": session({}, replace={7: lambda m: reply(m, i32(5) + b"saved")}),
    "chunked_reply": session({}, replace={3: lambda m: message(m, 1, i32(65536), piece=1)}),
    "large_write": session({4: message(0, 76, new_stream("x/y")) +
                               message(1, 85, npn_write(5, bytes(70000)))}),
    "stray_reply": reply(40, u16(0)) + session({}),
}

os.makedirs(OUT, exist_ok=True)
for name, data in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
