#!/usr/bin/env python3
"""Generates the program's sounds, logo and icon under res/.

    python3 tools/gen_resources.py [--check]

Writes res/welcome.wav, mail.wav, goodbye.wav, im.wav, buddy_in.wav,
buddy_out.wav, modem.wav, logo.bmp and app.ico. Everything is synthesised here
from sine waves, filtered noise and simple shapes; the output is deterministic
(one fixed random seed). The logo's lettering is rendered by ImageMagick's
convert with a DejaVu font; every file is written byte by byte by this script.
With --check nothing is written: the files are generated in memory and
compared with the committed ones (exit 1 when they differ).

Python 3 standard library only. The generator asserts, for every sound, that
it starts and ends in silence, that its peak stays below full scale, that it
has no DC offset, and that the expected tones are where they belong.
"""

import math
import os
import random
import shutil
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RES = os.path.join(ROOT, "res")
SEED = 1999
TWO_PI = 2.0 * math.pi

# ----------------------------------------------------------------------------
# Signal helpers (lists of floats, full scale = 1.0)


def samples_for(duration, rate, bits):
    """An even sample count whose duration, data size / bytes per second,
    rounds to the given value at two decimals."""
    block = bits // 8
    n = int(round(duration * rate))
    for cand in (n, n + 1, n - 1, n + 2, n - 2):
        if cand % 2 == 0 and round(cand * block / (rate * block), 2) == round(duration, 2):
            return cand
    raise AssertionError("no sample count for %.2f s at %d Hz" % (duration, rate))


def raised_cosine(x):
    """0 at x <= 0, 1 at x >= 1, smooth in between."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    return 0.5 - 0.5 * math.cos(math.pi * x)


def mix(buf, sig, start, gain=1.0):
    """Adds sig into buf from sample index start, cutting what overhangs."""
    end = min(len(buf), start + len(sig))
    for i in range(max(0, start), end):
        buf[i] += gain * sig[i - start]


def shape(sig, rate, attack, release):
    """Raised-cosine fade-in over attack seconds, fade-out over release seconds."""
    n = len(sig)
    na = max(1, int(attack * rate))
    nr = max(1, int(release * rate))
    out = list(sig)
    for i in range(min(na, n)):
        out[i] *= raised_cosine(i / na)
    for i in range(min(nr, n)):
        out[n - 1 - i] *= raised_cosine(i / nr)
    return out


def partial_note(rate, freq, duration, partials, attack=0.004, detune_cents=0.0):
    """A struck note: each partial (ratio, amplitude, decay time constant in s)
    is a sine decaying exponentially; partials near Nyquist are left out."""
    n = int(duration * rate)
    out = [0.0] * n
    f0 = freq * 2.0 ** (detune_cents / 1200.0)
    for ratio, amp, tau in partials:
        f = f0 * ratio
        if f > 0.42 * rate:
            continue
        # Rotating phasor: cheap and exact sine with exponential decay.
        w = TWO_PI * f / rate
        d = math.exp(-1.0 / (tau * rate))
        c, s = math.cos(w), math.sin(w)
        re, im = amp, 0.0
        for i in range(n):
            out[i] += im
            re, im = (re * c - im * s) * d, (re * s + im * c) * d
    na = max(1, int(attack * rate))
    for i in range(min(na, n)):
        out[i] *= raised_cosine(i / na)
    return out


def tone(rate, freqs, duration, amp=1.0, attack=0.008, release=0.008, phase=0.0):
    """A steady sum of sines (each of amplitude amp) with soft edges."""
    n = int(duration * rate)
    out = [0.0] * n
    for f in freqs:
        w = TWO_PI * f / rate
        for i in range(n):
            out[i] += amp * math.sin(w * i + phase)
    return shape(out, rate, attack, release)


def biquad(x, rate, kind, f0, q):
    """RBJ cookbook biquad: 'lp', 'hp' or 'bp' (0 dB peak)."""
    w0 = TWO_PI * f0 / rate
    alpha = math.sin(w0) / (2.0 * q)
    cw = math.cos(w0)
    if kind == "lp":
        b0, b1, b2 = (1 - cw) / 2, 1 - cw, (1 - cw) / 2
    elif kind == "hp":
        b0, b1, b2 = (1 + cw) / 2, -(1 + cw), (1 + cw) / 2
    elif kind == "bp":
        b0, b1, b2 = alpha, 0.0, -alpha
    else:
        raise ValueError(kind)
    a0, a1, a2 = 1 + alpha, -2 * cw, 1 - alpha
    b0, b1, b2, a1, a2 = b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0
    y = [0.0] * len(x)
    x1 = x2 = y1 = y2 = 0.0
    for i, xi in enumerate(x):
        yi = b0 * xi + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2
        x2, x1, y2, y1 = x1, xi, y1, yi
        y[i] = yi
    return y


def noise(rng, n):
    return [rng.uniform(-1.0, 1.0) for _ in range(n)]


def decay_env(n, rate, tau, attack=0.001):
    na = max(1, int(attack * rate))
    return [raised_cosine(i / na) * math.exp(-i / (tau * rate)) for i in range(n)]


def finish(buf, rate, peak, attack=0.006, release=0.040, quiet_tail=0.004):
    """Final fades, DC removal and normalisation to the given peak.

    Each end keeps quiet_tail seconds of exact silence, then fades in over
    attack seconds (out over release seconds) along a raised cosine. The DC
    offset is taken out by subtracting a Hann window scaled to the mean, which
    leaves the silent ends silent."""
    n = len(buf)
    nq = int(quiet_tail * rate)
    na = max(1, int(attack * rate))
    nr = max(1, int(release * rate))
    out = [v * raised_cosine((i - nq) / na) * raised_cosine((n - 1 - i - nq) / nr)
           for i, v in enumerate(buf)]
    mean = sum(out) / n
    # Hann window with mean 0.5 over the buffer.
    out = [v - 2.0 * mean * (0.5 - 0.5 * math.cos(TWO_PI * i / (n - 1))) for i, v in enumerate(out)]
    top = max(abs(v) for v in out)
    assert top > 0
    out = [v * peak / top for v in out]
    for i in range(nq):  # the Hann term there is far below one step of 16 bits
        assert abs(out[i]) < 1e-5 and abs(out[n - 1 - i]) < 1e-5
        out[i] = out[n - 1 - i] = 0.0
    return out


def goertzel(x, rate, f):
    """The amplitude of frequency f in x (a single-bin DFT, Hann windowed)."""
    n = len(x)
    w = TWO_PI * f / rate
    coeff = 2.0 * math.cos(w)
    s1 = s2 = 0.0
    for i, v in enumerate(x):
        v *= 0.5 - 0.5 * math.cos(TWO_PI * i / (n - 1))
        s0 = v + coeff * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2.0 * math.sqrt(max(power, 0.0)) / (n * 0.5)


def window(x, rate, t0, t1):
    return x[int(t0 * rate):int(t1 * rate)]


# ----------------------------------------------------------------------------
# The sounds

# Chime timbres: (ratio, amplitude, decay constant in seconds).
GLASS = [(1.0, 1.0, 0.30), (2.0, 0.32, 0.16), (3.0, 0.12, 0.09), (4.16, 0.05, 0.05)]
SOFT = [(1.0, 1.0, 0.22), (2.0, 0.18, 0.10), (3.0, 0.05, 0.06)]
HANDBELL = [(1.0, 1.0, 0.45), (2.0, 0.30, 0.25), (2.76, 0.22, 0.18), (3.0, 0.06, 0.12), (5.4, 0.05, 0.05)]

NOTE = {"C5": 523.25, "E5": 659.26, "G5": 783.99, "A5": 880.0, "C6": 1046.5,
        "D6": 1174.66, "E6": 1318.51, "G6": 1567.98, "A6": 1760.0}


def snd_welcome(rate, n, rng):
    """A bright rising arpeggio G5-C6-E6-G6, each note a glassy chime."""
    buf = [0.0] * n
    for k, (name, at, gain) in enumerate([("G5", 0.00, 0.55), ("C6", 0.075, 0.55),
                                          ("E6", 0.150, 0.6), ("G6", 0.225, 0.75)]):
        dur = 0.61 - at
        for cents, g in ((-3.0, 0.5), (3.0, 0.5)):  # a faint chorus
            note = partial_note(rate, NOTE[name], dur, GLASS, attack=0.005, detune_cents=cents)
            mix(buf, note, int(at * rate), gain * g)
    # A high sparkle on the last note.
    sparkle = partial_note(rate, NOTE["G6"] * 2, 0.3, [(1.0, 1.0, 0.06)], attack=0.004)
    mix(buf, sparkle, int(0.23 * rate), 0.12)
    out = finish(buf, rate, 0.80, release=0.080)
    assert goertzel(window(out, rate, 0.005, 0.07), rate, NOTE["G5"]) > 0.1
    assert goertzel(window(out, rate, 0.30, 0.45), rate, NOTE["G6"]) > 0.1
    return out


def snd_mail(rate, n, rng):
    """A two-note rising chime A5-E6 with a soft echo of the second note."""
    buf = [0.0] * n
    mix(buf, partial_note(rate, NOTE["A5"], 0.9, GLASS, attack=0.006), 0, 0.7)
    mix(buf, partial_note(rate, NOTE["E6"], 0.72, GLASS, attack=0.006), int(0.18 * rate), 0.8)
    mix(buf, partial_note(rate, NOTE["E6"], 0.45, SOFT, attack=0.010), int(0.45 * rate), 0.22)
    out = finish(buf, rate, 0.78, release=0.120)
    assert goertzel(window(out, rate, 0.01, 0.17), rate, NOTE["A5"]) > 0.1
    assert goertzel(window(out, rate, 0.20, 0.40), rate, NOTE["E6"]) > 0.1
    return out


def snd_goodbye(rate, n, rng):
    """A short descending G5-E5-C5, soft and round."""
    buf = [0.0] * n
    for name, at, gain in (("G5", 0.0, 0.7), ("E5", 0.11, 0.7), ("C5", 0.22, 0.85)):
        mix(buf, partial_note(rate, NOTE[name], 0.49 - at, SOFT, attack=0.006), int(at * rate), gain)
    out = finish(buf, rate, 0.78, release=0.090)
    assert goertzel(window(out, rate, 0.01, 0.10), rate, NOTE["G5"]) > 0.1
    assert goertzel(window(out, rate, 0.25, 0.40), rate, NOTE["C5"]) > 0.1
    return out


def snd_im(rate, n, rng):
    """Two quick strikes of a small hand bell (D6), the second a little softer."""
    buf = [0.0] * n
    mix(buf, partial_note(rate, NOTE["D6"], 0.96, HANDBELL, attack=0.003), 0, 0.8)
    mix(buf, partial_note(rate, NOTE["D6"], 0.96 - 0.14, HANDBELL, attack=0.003, detune_cents=2.0),
        int(0.14 * rate), 0.65)
    out = finish(buf, rate, 0.80, release=0.150)
    assert goertzel(window(out, rate, 0.01, 0.13), rate, NOTE["D6"]) > 0.1
    assert goertzel(window(out, rate, 0.3, 0.6), rate, NOTE["D6"]) > 0.05
    return out


def creak(rate, rng, duration, rate_curve, amp_curve, formants):
    """A wooden hinge: stick-slip impulses at a gliding, jittered rate,
    through a few resonances of the door. rate_curve and amp_curve map the
    position 0..1 within the creak to pulses per second and loudness."""
    n = int(duration * rate)
    pulses = [0.0] * n
    bump = max(3, int(0.0009 * rate))
    t = 0.0
    while True:
        i = int(t * rate)
        if i >= n:
            break
        pos = i / n
        a = amp_curve(pos) * (0.75 + 0.5 * rng.random())
        for j in range(bump):  # a soft slip, not a one-sample tick
            if i + j < n:
                pulses[i + j] += a * (0.5 - 0.5 * math.cos(TWO_PI * (j + 1) / (bump + 1)))
        pps = rate_curve(pos)
        t += (1.0 / pps) * (0.85 + 0.3 * rng.random())
    out = [0.0] * n
    for f, q, g in formants:
        res = biquad(pulses, rate, "bp", f, q)
        for i in range(n):
            out[i] += g * res[i]
    return biquad(out, rate, "lp", 3200.0, 0.7)


def knock(rate, rng, duration, low=((70.0, 1.0, 0.07), (110.0, 0.6, 0.05), (190.0, 0.3, 0.03)),
          noise_amp=0.5, noise_tau=0.018):
    """A wooden thud: low damped sines and a short burst of muffled noise."""
    n = int(duration * rate)
    out = partial_note(rate, 1.0, duration, [(f, a, tau) for f, a, tau in low], attack=0.002)
    env = decay_env(n, rate, noise_tau, attack=0.001)
    burst = biquad([e * v for e, v in zip(env, noise(rng, n))], rate, "lp", 500.0, 0.7)
    for i in range(n):
        out[i] += noise_amp * burst[i] * 4.0
    return out


def click(rate, rng, duration, freq, tau):
    """A small metallic latch click: a short burst ringing at freq."""
    n = int(duration * rate)
    env = decay_env(n, rate, tau, attack=0.0007)
    return biquad([e * v for e, v in zip(env, noise(rng, n))], rate, "bp", freq, 6.0)


DOOR = [(540.0, 9.0, 1.0), (1180.0, 12.0, 0.7), (2150.0, 14.0, 0.35)]


def snd_buddy_in(rate, n, rng):
    """A door opening: the latch, then the hinge creaking as it swings open."""
    buf = [0.0] * n
    mix(buf, click(rate, rng, 0.05, 2600.0, 0.004), int(0.015 * rate), 0.25)
    mix(buf, click(rate, rng, 0.05, 2000.0, 0.005), int(0.075 * rate), 0.22)

    def pps(p):  # slow ticks, rising to a groan, easing off
        return 28.0 + 150.0 * math.sin(math.pi * min(1.0, p * 1.25)) ** 1.5 + 40.0 * p

    def amp(p):
        return raised_cosine(p / 0.18) * raised_cosine((1.0 - p) / 0.35)

    mix(buf, creak(rate, rng, 0.95, pps, amp, DOOR), int(0.14 * rate), 1.0)
    out = finish(buf, rate, 0.78, release=0.080)
    assert max(abs(v) for v in window(out, rate, 0.35, 0.9)) > 0.2
    return out


def snd_buddy_out(rate, n, rng):
    """A door closing: a short falling creak, the thud of the door, the latch."""
    buf = [0.0] * n

    def pps(p):
        return 140.0 - 90.0 * p

    def amp(p):
        return raised_cosine(p / 0.3) * (1.0 - 0.4 * p)

    mix(buf, creak(rate, rng, 0.17, pps, amp, DOOR), 0, 1.0)
    mix(buf, knock(rate, rng, 0.26), int(0.17 * rate), 0.2)
    mix(buf, click(rate, rng, 0.05, 2400.0, 0.004), int(0.19 * rate), 0.3)
    out = finish(buf, rate, 0.80, release=0.100)
    assert goertzel(window(out, rate, 0.17, 0.32), rate, 70.0) > 0.1
    return out


DTMF_ROWS = {"1": 697, "2": 697, "3": 697, "4": 770, "5": 770, "6": 770,
             "7": 852, "8": 852, "9": 852, "0": 941}
DTMF_COLS = {"1": 1209, "2": 1336, "3": 1477, "4": 1209, "5": 1336, "6": 1477,
             "7": 1209, "8": 1336, "9": 1477, "0": 1336}


def fsk(rate, rng, duration, f_mark, f_space, baud, amp):
    """Continuous-phase FSK with random bits (the V.21 channels of V.8)."""
    n = int(duration * rate)
    out = [0.0] * n
    phase = 0.0
    per_bit = rate / baud
    bit = 1
    for i in range(n):
        if i % int(per_bit) == 0:
            bit = rng.random() < 0.5
        phase += TWO_PI * (f_mark if bit else f_space) / rate
        out[i] = amp * math.sin(phase)
    return shape(out, rate, 0.006, 0.006)


def snd_modem(rate, n, rng):
    """Dialling up: dial tone, DTMF digits, a ring, the answer tone, the V.8
    exchange, line probing and the hiss of the scrambled carriers."""
    buf = [0.0] * n
    # Dial tone, 350 + 440 Hz.
    mix(buf, tone(rate, (350.0, 440.0), 1.00, 0.22, attack=0.02, release=0.01), int(0.06 * rate))
    # DTMF digits.
    at = 1.18
    for d in "5551990":
        mix(buf, tone(rate, (DTMF_ROWS[d], DTMF_COLS[d]), 0.085, 0.26, attack=0.005, release=0.005),
            int(at * rate))
        at += 0.155
    # A ring (ringback, 440 + 480 Hz), through the line's faint hiss.
    hiss = biquad(noise(rng, int(1.5 * rate)), rate, "bp", 1200.0, 0.5)
    mix(buf, shape(hiss, rate, 0.2, 0.2), int(2.30 * rate), 0.02)
    mix(buf, tone(rate, (440.0, 480.0), 0.85, 0.16, attack=0.03, release=0.03), int(2.55 * rate))
    # Answer tone: 2100 Hz with a 15 Hz amplitude wobble and a soft phase
    # reversal every 450 ms (V.8 ANSam).
    t0, dur = 3.55, 1.05
    m = int(dur * rate)
    ans = [0.0] * m
    w = TWO_PI * 2100.0 / rate
    rev = int(0.45 * rate)
    xf = int(0.003 * rate)
    for i in range(m):
        k = i // rev
        sign = -1.0 if k % 2 else 1.0
        into = i - k * rev
        if k > 0 and into < xf:  # cross-fade through zero, no click
            sign *= (into - xf / 2.0) / (xf / 2.0)
        ans[i] = sign * (1.0 + 0.2 * math.sin(TWO_PI * 15.0 * i / rate)) * math.sin(w * i)
    mix(buf, shape(ans, rate, 0.02, 0.02), int(t0 * rate), 0.26)
    # V.8: the caller's CM (V.21 low channel) and the answerer's JM (high channel).
    mix(buf, fsk(rate, rng, 0.30, 980.0, 1180.0, 300, 0.22), int(4.62 * rate))
    mix(buf, fsk(rate, rng, 0.32, 1650.0, 1850.0, 300, 0.20), int(4.78 * rate))
    # Line probing: a chord of cosines on a 150 Hz grid, twice, then the
    # alternating 1200 / 2400 Hz tones.
    grid = [150.0 * k for k in range(1, 26) if k not in (6, 8, 12, 16)]
    for start in (5.14, 5.42):
        probe = [0.0] * int(0.22 * rate)
        for f in grid:
            ph = rng.random() * TWO_PI
            wf = TWO_PI * f / rate
            for i in range(len(probe)):
                probe[i] += math.cos(wf * i + ph) / len(grid) * 3.0
        mix(buf, shape(probe, rate, 0.01, 0.015), int(start * rate), 0.20)
    for k, f in enumerate((1200.0, 2400.0, 1200.0, 2400.0)):
        mix(buf, tone(rate, (f,), 0.07, 0.16, attack=0.006, release=0.006), int((5.66 + 0.08 * k) * rate))
    # Training and data: the scrambled carriers' screech, band-limited noise
    # with a slowly drifting colour, fading to silence once connected.
    t0, dur = 5.98, 1.47
    m = int(dur * rate)
    hiss = noise(rng, m)
    hiss = biquad(hiss, rate, "hp", 320.0, 0.7)
    hiss = biquad(hiss, rate, "lp", 3300.0, 0.7)
    screech = biquad(noise(rng, m), rate, "bp", 1800.0, 2.0)
    car = [0.0] * m
    for i in range(m):
        p = i / m
        car[i] = 0.55 * hiss[i] + 0.9 * screech[i] * (1.0 - p) + 0.10 * math.sin(TWO_PI * 1800.0 * i / rate) * (1 - p)
    env = [raised_cosine(i / (0.03 * rate)) * raised_cosine((m - i) / (0.55 * rate)) for i in range(m)]
    mix(buf, [c * e for c, e in zip(car, env)], int(t0 * rate), 0.38)
    out = finish(buf, rate, 0.72, attack=0.01, release=0.05)
    # The tones are where they belong.
    dial = window(out, rate, 0.2, 0.9)
    assert goertzel(dial, rate, 350.0) > 0.1 and goertzel(dial, rate, 440.0) > 0.1
    assert goertzel(dial, rate, 1000.0) < 0.01
    first = window(out, rate, 1.19, 1.26)
    assert goertzel(first, rate, 770.0) > 0.1 and goertzel(first, rate, 1336.0) > 0.1
    ring = window(out, rate, 2.65, 3.3)
    assert goertzel(ring, rate, 440.0) > 0.05 and goertzel(ring, rate, 480.0) > 0.05
    answer = window(out, rate, 3.6, 3.95)
    assert goertzel(answer, rate, 2100.0) > 0.15 and goertzel(answer, rate, 1000.0) < 0.02
    assert max(abs(v) for v in window(out, rate, 6.1, 6.8)) > 0.2
    return out


SOUNDS = [
    # (resource name, file, rate, bits, duration, synthesiser)
    ("IDW_WELCOME", "welcome.wav", 22000, 8, 0.61, snd_welcome),
    ("IDW_MAIL", "mail.wav", 11000, 8, 0.90, snd_mail),
    ("IDW_GOODBYE", "goodbye.wav", 11000, 8, 0.49, snd_goodbye),
    ("IDW_IM", "im.wav", 11000, 8, 0.96, snd_im),
    ("IDW_BUDDY_IN", "buddy_in.wav", 11025, 8, 1.16, snd_buddy_in),
    ("IDW_BUDDY_OUT", "buddy_out.wav", 11025, 8, 0.46, snd_buddy_out),
    ("IDW_MODEM", "modem.wav", 11025, 16, 7.50, snd_modem),
]


def quantise(x, bits):
    if bits == 8:  # unsigned, 128 is silence
        return bytes(128 + int(round(127.0 * v)) for v in x)
    return b"".join(struct.pack("<h", int(round(32767.0 * v))) for v in x)


def wav_file(rate, bits, data):
    block = bits // 8
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    assert len(data) % 2 == 0  # no pad byte needed
    return b"RIFF" + struct.pack("<I", len(body)) + body


def check_sound(name, x, rate, bits, duration, pcm):
    """Numerical sanity of one finished sound."""
    n = len(x)
    assert round(len(pcm) / (rate * bits // 8), 2) == duration, name
    peak = max(abs(v) for v in x)
    assert 0.5 < peak < 0.9, (name, peak)  # loud enough, well below full scale
    mean = sum(x) / n
    assert abs(mean) < 0.002, (name, mean)  # no DC offset
    # Starts and ends at silence, and rises and falls smoothly: the first and
    # last 2 ms stay far below the peak.
    edge = int(0.002 * rate)
    assert all(abs(v) < 0.1 * peak for v in x[:edge] + x[-edge:]), name
    if bits == 8:
        s = pcm
        assert s[0] == 128 and s[-1] == 128, name
        assert min(s) >= 10 and max(s) <= 245, name
    else:
        s = struct.unpack("<%dh" % n, pcm)
        assert s[0] == 0 and s[-1] == 0, name
        assert max(abs(v) for v in s) < 30000, name
    # No clicks out of silence: nothing jumps from near silence to loud
    # within a millisecond; every part fades in.
    ms = max(1, rate // 1000)
    env = [max(abs(v) for v in x[i:i + ms]) for i in range(0, n - ms + 1, ms)]
    for k in range(len(env) - 1):
        assert not (env[k] < 0.01 * peak and env[k + 1] > 0.5 * peak), (name, k)
    rms = math.sqrt(sum(v * v for v in x) / n)
    return peak, mean, rms


def make_sounds(rng):
    files = {}
    for name, fname, rate, bits, duration, synth in SOUNDS:
        n = samples_for(duration, rate, bits)
        x = synth(rate, n, rng)
        assert len(x) == n
        pcm = quantise(x, bits)
        peak, mean, rms = check_sound(name, x, rate, bits, duration, pcm)
        files[fname] = wav_file(rate, bits, pcm)
        print("%-13s %-13s %5d Hz %2d-bit %6d samples %.2f s  peak %.2f rms %.3f dc %+.5f"
              % (name, fname, rate, bits, n, n / rate, peak, rms, mean))
    return files


# ----------------------------------------------------------------------------
# Pictures

BAND = (0, 51, 153)  # the header band's dark blue
GOLD = (255, 204, 0)  # the title text colour
WHITE = (255, 255, 255)
PALE = (226, 236, 255)


def lerp(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def over(dst, src, alpha):
    """src over dst with coverage alpha (0..1)."""
    return lerp(dst, src, max(0.0, min(1.0, alpha)))


def coverage(fn, x, y, ss=4):
    """The fraction of pixel (x, y) inside the shape fn(px, py) -> bool."""
    hit = 0
    for j in range(ss):
        for i in range(ss):
            if fn(x + (i + 0.5) / ss, y + (j + 0.5) / ss):
                hit += 1
    return hit / (ss * ss)


def wave_y(cx, cy, amp, period, px, phase=0.0):
    return cy - amp * math.sin(TWO_PI * (px - cx) / period + phase)


def wave_dist(px, py, cx, cy, amp, period, phase=0.0):
    """Approximate distance from (px, py) to the sine line."""
    k = TWO_PI / period
    y = cy - amp * math.sin(k * (px - cx) + phase)
    slope = amp * k * math.cos(k * (px - cx) + phase)
    return abs(py - y) / math.sqrt(1.0 + slope * slope)


def find_convert():
    for c in ("/usr/bin/convert", shutil.which("convert")):
        if c and os.path.exists(c):
            return c
    sys.exit("gen_resources: ImageMagick's convert is needed to letter the logo")


def render_text(text, font, pointsize, kerning=0.0):
    """White-on-black antialiased text from ImageMagick, as rows of 0..1
    coverage, cropped to the ink. Returns (width, height, rows, top offset
    of the ink from the canvas baseline origin)."""
    w, h = 400, 120
    cmd = [find_convert(), "-size", "%dx%d" % (w, h), "xc:black", "-font", font,
           "-pointsize", str(pointsize), "-kerning", str(kerning), "-fill", "white",
           "-annotate", "+10+80", text, "-depth", "8", "gray:-"]
    raw = subprocess.run(cmd, check=True, stdout=subprocess.PIPE).stdout
    assert len(raw) == w * h, "convert gave %d bytes" % len(raw)
    rows = [[raw[y * w + x] / 255.0 for x in range(w)] for y in range(h)]
    ys = [y for y in range(h) if any(rows[y])]
    xs = [x for x in range(w) if any(rows[y][x] for y in range(h))]
    x0, x1, y0, y1 = xs[0], xs[-1] + 1, ys[0], ys[-1] + 1
    crop = [r[x0:x1] for r in rows[y0:y1]]
    return x1 - x0, y1 - y0, crop, 80 - y0


def pick_font(candidates):
    listed = subprocess.run([find_convert(), "-list", "font"], check=True,
                            stdout=subprocess.PIPE).stdout.decode("utf-8", "replace")
    for name in candidates:
        if ("Font: %s\n" % name) in listed:
            return name
    sys.exit("gen_resources: no DejaVu font for the logo (install fonts-dejavu-core)")


def draw_emblem(img, w, h, cx, cy, r, ss=4):
    """The emblem: a blue disc with a light rim and a golden wave line
    running across it. img is a list of rows of (r, g, b) floats."""
    deep = (0, 34, 110)
    light = (40, 120, 235)
    rim = (150, 190, 255)
    amp, period = r * 0.38, r * 1.55

    def in_disc(px, py, rad):
        return (px - cx) ** 2 + (py - cy) ** 2 <= rad * rad

    for y in range(max(0, int(cy - r - 2)), min(h, int(cy + r + 3))):
        for x in range(max(0, int(cx - r - 2)), min(w, int(cx + r + 3))):
            outer = coverage(lambda px, py: in_disc(px, py, r), x, y, ss)
            if outer == 0.0:
                continue
            inner = coverage(lambda px, py: in_disc(px, py, r - 1.6), x, y, ss)
            # Fill: a light spot up and to the left, deepening to the edge.
            d = math.hypot(x + 0.5 - (cx - r * 0.35), y + 0.5 - (cy - r * 0.45)) / (r * 1.5)
            fill = lerp(light, deep, min(1.0, d))
            px = over(img[y][x], rim, outer)
            px = over(px, fill, inner)
            # The wave: a soft glow, a golden line and a white-hot core,
            # inside the disc only.
            dist = wave_dist(x + 0.5, y + 0.5, cx, cy, amp, period)
            glow = max(0.0, 1.0 - dist / (r * 0.28)) ** 2 * 0.55
            px = over(px, (255, 226, 120), glow * inner)
            line = coverage(lambda qx, qy: wave_dist(qx, qy, cx, cy, amp, period) <= 1.6, x, y, ss)
            px = over(px, GOLD, line * inner)
            core = coverage(lambda qx, qy: wave_dist(qx, qy, cx, cy, amp, period) <= 0.55, x, y, ss)
            px = over(px, (255, 248, 215), core * inner)
            img[y][x] = px


def bmp_file(w, h, img):
    """24-bit bottom-up BI_RGB DIB with a 40-byte BITMAPINFOHEADER, 3780 ppm."""
    stride = (w * 3 + 3) & ~3
    pixels = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray()
        for x in range(w):
            r, g, b = (int(round(max(0.0, min(255.0, c)))) for c in img[y][x])
            row += bytes((b, g, r))
        row += b"\0" * (stride - w * 3)
        pixels += row
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    offset = 14 + len(info)
    head = b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset)
    return head + info + bytes(pixels)


def make_logo():
    w, h = 179, 64
    img = [[BAND for _ in range(w)] for _ in range(h)]
    # The emblem on the left.
    draw_emblem(img, w, h, cx=28.0, cy=32.0, r=23.0)
    # The name, "Bright" in gold and "waveline" in pale blue-white.
    font = pick_font(["DejaVu-Sans-Condensed-Bold", "DejaVu-Sans-Bold"])
    left, right = 56, 176
    size = 20
    while True:
        tw, th, ink, asc = render_text("Brightwaveline", font, size)
        if tw <= right - left or size <= 10:
            break
        size -= 1
    bw, _, _, _ = render_text("Bright", font, size)
    # Where "Bright" ends within the whole word's ink: the first ink column
    # after the gap that follows Bright's width.
    split = bw
    tx = left + (right - left - tw) // 2
    vw, vh, vink, _ = render_text("5.0", font, 15)
    gap = 9
    ty = (h - (th + gap + vh)) // 2
    for y in range(th):
        for x in range(tw):
            a = ink[y][x]
            if a:
                colour = GOLD if x < split else PALE
                img[ty + y][tx + x] = over(img[ty + y][tx + x], colour, a)
    # A bright wave line under the name, tapering to the right, and "5.0".
    vx, vy = right - vw, ty + th + gap
    line_y = vy + vh // 2 + 0.5
    x_start, x_end = left + 1.0, vx - 6.0
    for y in range(int(line_y - 7), int(line_y + 8)):
        for x in range(int(x_start) - 1, int(x_end) + 2):
            p = (x + 0.5 - x_start) / (x_end - x_start)
            if p < -0.1 or p > 1.1:
                continue
            taper = raised_cosine(p / 0.12) * raised_cosine((1.0 - p) / 0.25)
            amp = 3.2 * (1.0 - 0.5 * p)

            def on_line(qx, qy, width):
                return wave_dist(qx, qy, x_start, line_y, amp, 22.0) <= width

            a = coverage(lambda qx, qy: on_line(qx, qy, 1.05), x, y)
            img[y][x] = over(img[y][x], GOLD, a * taper)
            c = coverage(lambda qx, qy: on_line(qx, qy, 0.35), x, y)
            img[y][x] = over(img[y][x], (255, 245, 200), c * taper)
    for y in range(vh):
        for x in range(vw):
            a = vink[y][x]
            if a:
                img[vy + y][vx + x] = over(img[vy + y][vx + x], WHITE, a)
    # The edges stay exactly the band's colour so the logo sits seamlessly
    # in both headers.
    for x in range(w):
        assert img[0][x] == BAND and img[h - 1][x] == BAND
    for y in range(h):
        assert img[y][0] == BAND and img[y][w - 1] == BAND
    data = bmp_file(w, h, img)
    assert len(data) == 54 + 540 * 64  # rows of 179 * 3 bytes padded to 540
    return data


# The standard 16-colour VGA palette, so the icon looks the same on a
# 16-colour display.
VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
       (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
       (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, NAVY, OLIVE, SILVER, GREY, YELLOW, BLUE, WHITE_I = 0, 4, 3, 7, 8, 11, 12, 15


def make_icon():
    """32 x 32, 4 bits per pixel: the emblem of the logo, drawn for 16 colours."""
    n = 32
    cx = cy = 16.0
    r = 15.0
    amp, period = 5.2, 23.0
    index = [[None] * n for _ in range(n)]  # None = transparent
    for y in range(n):
        for x in range(n):
            disc = coverage(lambda px, py: (px - cx) ** 2 + (py - cy) ** 2 <= r * r, x, y)
            if disc < 0.5:
                continue
            inner = coverage(lambda px, py: (px - cx) ** 2 + (py - cy) ** 2 <= (r - 1.3) ** 2, x, y)
            dist = wave_dist(x + 0.5, y + 0.5, cx, cy, amp, period)
            spot = math.hypot(x + 0.5 - (cx - 5.0), y + 0.5 - (cy - 6.0))
            if inner < 0.5:
                c = BLACK if (x + 0.5 - cx) + (y + 0.5 - cy) > 4 else NAVY  # rim, shaded
            elif dist <= 0.9:
                c = WHITE_I
            elif dist <= 2.1:
                c = YELLOW
            elif dist <= 2.9:
                c = OLIVE
            elif spot < 6.5 and (x + y) % 2 == 0 and spot > 2.0:
                c = BLUE  # a dithered light spot
            elif spot <= 2.0:
                c = BLUE
            else:
                c = NAVY
            index[y][x] = c
    # A one-pixel white highlight arc on the upper left of the rim.
    for y in range(n):
        for x in range(n):
            if index[y][x] == NAVY:
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                ang = math.degrees(math.atan2(y + 0.5 - cy, x + 0.5 - cx))
                if r - 2.6 < d <= r - 1.3 and -160 < ang < -110:
                    index[y][x] = SILVER
    xor = bytearray()
    mask = bytearray()
    for y in range(n - 1, -1, -1):  # bottom-up
        row = index[y]
        for x in range(0, n, 2):
            hi = row[x] if row[x] is not None else 0
            lo = row[x + 1] if row[x + 1] is not None else 0
            xor.append((hi << 4) | lo)
        bits = 0
        for x in range(n):
            bits = (bits << 1) | (1 if row[x] is None else 0)
        mask += struct.pack(">I", bits)
    assert len(xor) == 512 and len(mask) == 128
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    palette = b"".join(bytes((b, g, r, 0)) for r, g, b in VGA)
    image = header + palette + bytes(xor) + bytes(mask)
    assert len(image) == 744
    directory = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", n, n, 16, 0, 1, 4, len(image), 22)
    return directory + image, index


# ----------------------------------------------------------------------------


def main(argv):
    check = "--check" in argv
    rng = random.Random(SEED)
    files = make_sounds(rng)
    files["logo.bmp"] = make_logo()
    files["app.ico"], _ = make_icon()
    bad = 0
    for name in sorted(files):
        path = os.path.join(RES, name)
        if check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == files[name]
            except OSError:
                same = False
            if not same:
                print("differs: res/%s" % name)
                bad += 1
        else:
            with open(path, "wb") as f:
                f.write(files[name])
            print("wrote res/%s (%d bytes)" % (name, len(files[name])))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
