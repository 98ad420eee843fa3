"""Recipe of the alert sound: a soft two-note bell chime.

Two struck notes a perfect fourth apart (G5, then C6 160 ms later), each a
small additive bell: a fundamental with a slightly detuned twin (a slow,
gentle shimmer), its octave, a faint inharmonic "strike" partial and a
twelfth, with a few milliseconds of attack and an exponential decay. The
first note sits a little to the left, the second a little to the right; a
faint, short echo into the other channel widens the sound, and a short fade
closes the clip so it ends in silence.

The clip is exactly FRAMES frames long at 44,100 Hz stereo: with the MP3
encoder's 576-sample delay that fills 76 frames of 1,152 samples.
"""

import math
import struct
import wave

RATE = 44100
FRAMES = 85840          # 1.946 s of sound
PEAK = 0.72             # peak level relative to full scale

# (start s, fundamental Hz, gain, pan -1 left .. +1 right, decay time constant s)
NOTES = (
    (0.000, 783.99, 0.85, -0.25, 0.36),
    (0.160, 1046.50, 1.00, 0.25, 0.46),
)

# (frequency ratio, relative amplitude, decay factor relative to the note's)
PARTIALS = (
    (1.000, 1.00, 1.00),
    (1.0017, 0.30, 0.90),
    (2.000, 0.26, 0.60),
    (2.756, 0.05, 0.25),
    (3.000, 0.06, 0.45),
)

# Echo into the opposite channel: delay in seconds and level.
ECHO_DELAY = 0.023
ECHO_LEVEL = 0.18

ATTACK = 0.004
FADE_OUT = 0.18


def render():
    """Returns the clip as a list of (left, right) floats in -1..1."""
    left = [0.0] * FRAMES
    right = [0.0] * FRAMES
    for start, freq, gain, pan, tau in NOTES:
        first = int(round(start * RATE))
        # Constant-power pan.
        angle = (pan + 1.0) * math.pi / 4.0
        gl, gr = math.cos(angle), math.sin(angle)
        for partial_ratio, amp, decay_factor in PARTIALS:
            w = 2.0 * math.pi * freq * partial_ratio / RATE
            t_decay = tau * decay_factor * RATE
            for n in range(FRAMES - first):
                env = math.exp(-n / t_decay)
                if env < 1e-5:
                    break
                if n < ATTACK * RATE:
                    env *= n / (ATTACK * RATE)
                s = gain * amp * env * math.sin(w * n)
                left[first + n] += s * gl
                right[first + n] += s * gr
    lag = int(ECHO_DELAY * RATE)
    dry_left, dry_right = left[:], right[:]
    for n in range(lag, FRAMES):
        left[n] += ECHO_LEVEL * dry_right[n - lag]
        right[n] += ECHO_LEVEL * dry_left[n - lag]
    fade = int(FADE_OUT * RATE)
    for i in range(fade):
        k = 0.5 * (1.0 + math.cos(math.pi * i / fade))  # 1 -> 0
        j = FRAMES - fade + i
        left[j] *= k
        right[j] *= k
    peak = max(max(abs(v) for v in left), max(abs(v) for v in right))
    scale = PEAK / peak
    return [(l * scale, r * scale) for l, r in zip(left, right)]


def write_wav(path):
    frames = bytearray()
    for l, r in render():
        frames += struct.pack("<hh", int(round(l * 32767)), int(round(r * 32767)))
    with wave.open(str(path), "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(bytes(frames))


if __name__ == "__main__":
    import sys
    write_wav(sys.argv[1])
