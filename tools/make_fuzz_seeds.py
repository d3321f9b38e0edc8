#!/usr/bin/env python3
"""Writes the hand-made seed corpus of the reader fuzzer.

Each seed is a byte stream as a BOS server sends it after sign-on: FLAP frames
back to back. Run from anywhere; the files land in
tests/fuzz/corpus/fuzz_reader/ and are committed.
"""
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "tests", "fuzz", "corpus", "fuzz_reader")


def frame(channel, payload=b"", seq=1):
    return struct.pack(">BBHH", 0x2A, channel, seq & 0xFFFF, len(payload)) + payload


def tlv(type_, value):
    return struct.pack(">HH", type_, len(value)) + value


def snac(family, subtype, data=b""):
    return struct.pack(">HHHI", family, subtype, 0, 0) + data


def buddy(subtype, name, info=b""):
    return snac(0x0003, subtype, bytes([len(name)]) + name + info)


def message_data(text):
    return tlv(0x0501, b"\x01") + tlv(0x0101, b"\x00\x00\x00\x00" + text)


def icbm(sender, chain, channel=1, info_count=2):
    return snac(0x0004, 0x0007, b"\x11" * 8 + struct.pack(">H", channel)
                + bytes([len(sender)]) + sender + struct.pack(">HH", 0, info_count) + chain)


def mail(count):
    return snac(0x0018, 0x0007, struct.pack(">H", count))


USER_INFO = tlv(0x0001, b"\x00\x10") + tlv(0x0003, b"\x00\x00\x00\x2a")

SEEDS = {
    "buddy_arrivals": b"".join(frame(2, buddy(0x000B, n, USER_INFO), i + 1)
                               for i, n in enumerate([b"alice", b"Bob Smith", b"x" * 63])),
    "buddy_departed": frame(2, buddy(0x000C, b"alice")),
    "buddy_bad_lengths": frame(2, buddy(0x000B, b"y" * 64)) + frame(2, snac(3, 0x0B, b"\x05ab"))
                         + frame(2, snac(3, 0x0B, b"\x00")),
    "icbm": frame(2, icbm(b"alice", USER_INFO + tlv(0x0002, message_data(b"hello there")))),
    "icbm_long_text": frame(2, icbm(b"bob", tlv(0x0002, message_data(b"w" * 2000)))),
    "icbm_userinfo_type2": frame(2, icbm(b"bob", tlv(0x0002, b"\x00\x00\x00\x00")
                                         + tlv(0x0002, message_data(b"hi")), channel=2)),
    "icbm_info_count": frame(2, icbm(b"erin", tlv(0x0001, b"\x00\x10") + tlv(0x0002, b"\x3a\x1b\x2c\x4d")
                                     + tlv(0x0002, message_data(b"after the info")), info_count=2))
                       + frame(2, icbm(b"erin", tlv(0x0002, message_data(b"count too big")), info_count=9))
                       + frame(2, icbm(b"erin", tlv(0x0002, message_data(b"all info")), info_count=1)),
    "icbm_nul_and_cut": frame(2, icbm(b"carol", tlv(0x0002, message_data(b"a\x00b"))))
                        + frame(2, icbm(b"carol", struct.pack(">HH", 2, 40) + message_data(b"cut"))),
    "mail": frame(2, mail(0)) + frame(2, mail(3)) + frame(2, mail(0xFFFF))
            + frame(2, snac(0x0018, 0x0007, b"\x01")),
    "keepalive": frame(5) + frame(5, b"ping") + frame(2, buddy(0x000B, b"alice")),
    "channel4": frame(2, buddy(0x000B, b"alice")) + frame(4) + frame(2, mail(1)),
    "other_frames": frame(1, b"\x00\x00\x00\x01") + frame(3, b"err") + frame(2, snac(0x0013, 0x0006, b"\x00" * 12))
                    + frame(2, snac(0x0001, 0x0003)) + frame(2, b"\x00\x03\x00\x0b\x00\x00\x00\x00\x00"),
    "truncated_payload": frame(2, icbm(b"dave", tlv(0x0002, message_data(b"hello"))))[:30],
    "truncated_header": frame(2, mail(7)) + b"\x2a\x02\x00",
    "bad_marker": frame(2, mail(7)) + b"\x2b" + frame(2, mail(8))[1:],
    "auth_reply": tlv(0x0005, b"127.0.0.1:5191") + tlv(0x0006, b"\xc0" * 256),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds in {os.path.relpath(OUT, ROOT)}")


if __name__ == "__main__":
    main()
