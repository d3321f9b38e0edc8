#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_bos_frames: what a client sends to the
service, as FLAP frames. The low byte of a frame's sequence number picks the
peer that sends it (0 Alice, 1 Bob, 2 Carol, 3 not signed on); a cookie
frame's first cookie byte picks the account that peer signs on as."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "fuzz_bos_frames")
ROAST = bytes.fromhex("F32681C43986DB9271A3B9E6537A957C")
VERSION = b"\x00\x00\x00\x01"


def flap(channel, peer, payload=b""):
    return struct.pack(">BBHH", 0x2A, channel, 0x0100 | peer, len(payload)) + payload


def tlv(kind, value):
    return struct.pack(">HH", kind, len(value)) + value


def snac(family, subtype, request_id, data=b""):
    return struct.pack(">HHHI", family, subtype, 0, request_id) + data


def login(name, password):
    roasted = bytes(b ^ ROAST[i % 16] for i, b in enumerate(password[:60]))
    return VERSION + tlv(1, name) + tlv(2, roasted) + tlv(3, b"Brightwaveline 5.0 for Windows")


def im(recipient, text):
    message = tlv(0x0501, b"\x01") + tlv(0x0101, b"\x00\x00\x00\x00" + text)
    return b"\x00" * 8 + b"\x00\x01" + bytes([len(recipient)]) + recipient + tlv(2, message)


def buddies(*names):
    return b"".join(bytes([len(n)]) + n for n in names)


SEEDS = {
    "login": flap(1, 3, login(b"Alice Cooper", b"lantern58")),
    "cookie": flap(1, 3, VERSION + tlv(6, b"\x03" + b"\x5a" * 31)),
    "list_request": flap(2, 0, snac(0x0013, 0x0004, 10)),
    "client_ready": flap(2, 2, snac(0x0001, 0x0002, 11)),
    "im_online": flap(2, 0, snac(0x0004, 0x0006, 200, im(b"Carol", b"hello Carol"))),
    "im_offline": flap(2, 0, snac(0x0004, 0x0006, 200, im(b"dana", b"kept as mail"))),
    "im_bot": flap(2, 0, snac(0x0004, 0x0006, 200, im(b"WittyCompass", b"weather Lisbon"))),
    "im_unknown": flap(2, 2, snac(0x0004, 0x0006, 200, im(b"Nobody Here", b"anyone?"))),
    "add_buddies": flap(2, 0, snac(0x0003, 0x0004, 201, buddies(b"Bob Two", b"Dana", b"WittyCompass"))),
    "keepalive": flap(5, 0),
    "close": flap(4, 2),
    # A whole BOS sign-on by the fourth peer as Dana, then a chat and a sign-off.
    "session": (flap(1, 3, VERSION + tlv(6, b"\x03cookie")) + flap(2, 3, snac(0x0013, 0x0004, 10))
                + flap(2, 3, snac(0x0001, 0x0002, 11))
                + flap(2, 3, snac(0x0003, 0x0004, 201, buddies(b"Alice Cooper", b"Carol")))
                + flap(2, 2, snac(0x0001, 0x0002, 11))
                + flap(2, 0, snac(0x0004, 0x0006, 200, im(b"Dana", b"hi Dana")))
                + flap(2, 1, snac(0x0004, 0x0006, 200, im(b"Alice Cooper", b"Bob never reads")))
                + flap(4, 3)),
    # The longest message that reaches Alice's buddy in one frame, and one
    # that fits a frame from the client but not one to the recipient.
    "im_longest": flap(2, 0, snac(0x0004, 0x0006, 200, im(b"Carol", b"L" * 8124))),
    "im_too_long": flap(2, 0, snac(0x0004, 0x0006, 200, im(b"Carol", b"T" * 8149))),
    # Alice watches Carol come and go, and Bob, who is online already.
    "presence": (flap(2, 0, snac(0x0003, 0x0004, 201, buddies(b"carol", b"Bob Two")))
                 + flap(2, 2, snac(0x0001, 0x0002, 11)) + flap(4, 2)),
    # A message to Dana while she is away is announced when she signs on.
    "mail": (flap(2, 0, snac(0x0004, 0x0006, 200, im(b"Dana", b"while you were out")))
             + flap(1, 3, VERSION + tlv(6, b"\x03dana")) + flap(2, 3, snac(0x0001, 0x0002, 11))),
    # A second sign-on of Alice's name ends her first session.
    "second_signon": (flap(1, 3, VERSION + tlv(6, b"\x00second")) + flap(2, 3, snac(0x0001, 0x0002, 11))
                      + flap(2, 0, snac(0x0004, 0x0006, 200, im(b"Bob Two", b"still here?")))),
}


def main():
    os.makedirs(HERE, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
