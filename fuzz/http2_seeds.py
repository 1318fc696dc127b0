#!/usr/bin/env python3
"""Writes the seed corpus of http2_fuzz into fuzz/corpus/http2/.

Each seed is what a client sends after the connection preface: whole, valid exchanges that a
mutation can start from. Header blocks use HPACK's static table and literals without Huffman
coding, so the bytes are easy to read in a hex dump. Run it from anywhere; it rewrites the
seeds it names and nothing else.
"""
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "http2")
TOKEN = "fuzz-token"  # the token http2_fuzz gives its state

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, \
    CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + \
        struct.pack(">I", stream) + payload


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    out.append(value)
    return bytes(out)


def literal(name, value, indexed=False):
    """A literal field with a new name: without indexing, or with incremental indexing."""
    out = b"\x40" if indexed else b"\x00"
    for s in (name.encode(), value.encode()):
        out += hpack_int(len(s), 7) + s
    return out


def block(method, path, extra=(), indexed=False):
    static = {"GET": b"\x82", "POST": b"\x83"}
    out = static.get(method) or literal(":method", method)
    out += b"\x87"  # :scheme https
    out += literal(":path", path)
    out += literal(":authority", "127.0.0.1")
    for name, value in extra:
        out += literal(name, value, indexed)
    return out


def settings(*pairs):
    return frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


HELLO = settings((0x3, 100), (0x4, 65535)) + frame(SETTINGS, ACK, 0)
AUTH = [("x-tarn-auth-token", TOKEN)]

seeds = {}

seeds["get_healthz"] = HELLO + frame(HEADERS, END_HEADERS | END_STREAM, 1, block("GET", "/healthz"))

seeds["get_two_streams"] = HELLO + \
    frame(HEADERS, END_HEADERS | END_STREAM, 1, block("GET", "/healthz", indexed=True)) + \
    frame(HEADERS, END_HEADERS | END_STREAM, 3,
          block("GET", "/mgmt/tm/ltm/profile/client-ssl/p1", AUTH, indexed=True)) + \
    frame(HEADERS, END_HEADERS | END_STREAM, 5, b"\x82\x87" + literal(":path", "/nope") + b"\xbe")

body = b'{"name":"p1","cert":"c.crt","key":"c.key","ciphers":"DEFAULT"}'
seeds["post_profile_data_frames"] = HELLO + \
    frame(HEADERS, END_HEADERS, 1, block("POST", "/mgmt/tm/ltm/profile/client-ssl", AUTH + [
        ("content-type", "application/json"), ("content-length", str(len(body)))])) + \
    frame(DATA, 0, 1, body[:10]) + frame(DATA, 0, 1, body[10:30]) + \
    frame(DATA, END_STREAM, 1, body[30:])

upload = b"0123456789abcdef" * 8
seeds["post_upload_padded"] = HELLO + \
    frame(HEADERS, END_HEADERS, 1, block("POST", "/mgmt/shared/file-transfer/uploads/a.txt", AUTH + [
        ("content-type", "application/octet-stream"),
        ("content-range", "0-%d/%d" % (len(upload) - 1, len(upload)))])) + \
    frame(DATA, PADDED, 1, b"\x04" + upload[:64] + b"\0" * 4) + \
    frame(DATA, END_STREAM, 1, upload[64:]) + \
    frame(HEADERS, END_HEADERS | END_STREAM, 3,
          block("GET", "/mgmt/shared/file-transfer/uploads/a.txt", AUTH))

hb = block("POST", "/mgmt/shared/authn/login", [
    ("content-type", "application/json"), ("user-agent", "fuzz-seed/1.0 " + "x" * 40)])
login = b'{"username":"admin","password":"secret"}'
seeds["continuation"] = HELLO + \
    frame(HEADERS, 0, 1, hb[:12]) + frame(CONTINUATION, 0, 1, hb[12:40]) + \
    frame(CONTINUATION, END_HEADERS, 1, hb[40:]) + frame(DATA, END_STREAM, 1, login)

seeds["rst_stream"] = HELLO + \
    frame(HEADERS, END_HEADERS, 1, block("POST", "/mgmt/tm/transaction", AUTH)) + \
    frame(RST_STREAM, 0, 1, struct.pack(">I", 0x8)) + \
    frame(HEADERS, END_HEADERS | END_STREAM, 3, block("GET", "/healthz"))

seeds["settings_ping_window"] = \
    settings((0x1, 4096), (0x2, 0), (0x3, 10), (0x4, 1 << 20), (0x5, 16384), (0x6, 8192)) + \
    frame(SETTINGS, ACK, 0) + frame(PING, 0, 0, b"pingpong") + \
    frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)) + \
    frame(HEADERS, END_HEADERS | PRIORITY_FLAG, 1,
          struct.pack(">IB", 0, 15) + block("GET", "/healthz")) + \
    frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 4096)) + \
    frame(PRIORITY, 0, 3, struct.pack(">IB", 1, 200)) + \
    frame(DATA, END_STREAM, 1) + frame(PING, ACK, 0, b"pingpong")

seeds["small_window_large_reply"] = settings((0x4, 16)) + frame(SETTINGS, ACK, 0) + \
    frame(HEADERS, END_HEADERS | END_STREAM, 1,
          block("GET", "/mgmt/tm/sys/crypto/cert/none", AUTH)) + \
    frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 100)) + \
    frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 100))

seeds["faults_and_expect"] = HELLO + \
    frame(HEADERS, END_HEADERS | END_STREAM, 1, block("GET", "/fault/delay")) + \
    frame(HEADERS, END_HEADERS | END_STREAM, 3, block("GET", "/fault/reply")) + \
    frame(HEADERS, END_HEADERS | END_STREAM, 5, block("GET", "/fault/reset")) + \
    frame(HEADERS, END_HEADERS, 7, block("PUT", "/mgmt/tm/transaction/1", AUTH + [
        ("expect", "100-continue"), ("content-length", "2")])) + \
    frame(DATA, END_STREAM, 7, b"{}") + \
    frame(HEADERS, END_HEADERS | END_STREAM, 9, block("HEAD", "/healthz"))

seeds["goaway"] = HELLO + \
    frame(HEADERS, END_HEADERS | END_STREAM, 1, block("GET", "/healthz")) + \
    frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0) + b"bye")

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print("wrote %d seeds to %s" % (len(seeds), OUT))
