#!/usr/bin/env python3
"""Makes the program's generated resources: four short chimes (WAVE 139-142) and
the program icon (128). Everything is synthesised here, so the output is the same
on every build. Usage: make_assets.py OUTPUT_DIR"""

import math
import os
import struct
import sys
import wave

# Frequencies of the notes used below, in Hz.
NOTES = {"D4": 293.66, "F4": 349.23, "A4": 440.00, "C5": 523.25, "E5": 659.26, "G5": 783.99,
         "C6": 1046.50, "E6": 1318.51, "G6": 1567.98}


def bell(t, freq, decay):
    """A soft bell: a sine with two quiet overtones, a 5 ms attack and an exponential decay."""
    if t < 0:
        return 0.0
    attack = min(1.0, t / 0.005)
    tone = (math.sin(2 * math.pi * freq * t) + 0.3 * math.sin(2 * math.pi * 2 * freq * t)
            + 0.1 * math.sin(2 * math.pi * 3 * freq * t)) / 1.4
    return attack * math.exp(-t / decay) * tone


def render(notes, seconds, rate):
    """notes: (start second, note name, decay, pan -1..1). Returns frames of (left, right) in -1..1."""
    frames = []
    count = int(round(seconds * rate))
    fade = int(0.02 * rate)  # a short fade-out so the end never clicks
    for i in range(count):
        t = i / rate
        left = right = 0.0
        for start, name, decay, pan in notes:
            v = 0.45 * bell(t - start, NOTES[name], decay)
            left += v * (1 - pan) / 2 * 1.4
            right += v * (1 + pan) / 2 * 1.4
        if i >= count - fade:
            gain = (count - i) / fade
            left, right = left * gain, right * gain
        frames.append((max(-1.0, min(1.0, left)), max(-1.0, min(1.0, right))))
    return frames


def write_wave(path, frames, rate, sample_width):
    data = bytearray()
    for left, right in frames:
        for v in (left, right):
            if sample_width == 2:
                data += struct.pack("<h", int(round(v * 32767)))
            else:  # 8-bit PCM is unsigned around 128
                data.append(int(round(128 + v * 127)))
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(sample_width)
        out.setframerate(rate)
        out.writeframes(bytes(data))


# (file, seconds, rate, bytes per sample, notes)
SOUNDS = [
    # 139: the gate closes - two notes falling
    ("gate_close.wav", 1.1, 44100, 2, [(0.0, "G5", 0.25, -0.3), (0.18, "C5", 0.35, 0.3)]),
    # 140: the chosen contact can be reached - a rising major arpeggio
    ("user_connectable.wav", 4.0, 11025, 1,
     [(0.0, "C5", 0.6, -0.5), (0.25, "E5", 0.6, 0.0), (0.5, "G5", 0.8, 0.5), (0.9, "C6", 1.0, 0.0)]),
    # 141: the gate opens - two notes rising
    ("gate_open.wav", 1.6, 44100, 2, [(0.0, "C6", 0.3, -0.3), (0.16, "G6", 0.45, 0.3)]),
    # 142: the chosen contact cannot be reached - a slow falling minor figure
    ("user_not_connectable.wav", 4.8, 11025, 1,
     [(0.0, "A4", 0.7, 0.4), (0.35, "F4", 0.8, 0.0), (0.7, "D4", 1.2, -0.4)]),
]


def icon_pixel(x, y, size):
    """RGBA of the program icon: an orange disc with a white ring and a dark gate bar."""
    c = (size - 1) / 2
    r = math.hypot(x - c, y - c) / (size / 2)
    if r > 0.98:
        return (0, 0, 0, 0)
    if r > 0.80:
        return (255, 255, 255, 255)
    if abs(y - c) < size * 0.09 and abs(x - c) < size * 0.5:
        return (60, 40, 20, 255)
    if abs(x - c) < size * 0.09 and abs(y - c) < size * 0.3:
        return (255, 255, 0, 255)
    return (253, 140, 2, 255)


def icon_image(size):
    """One 32-bit image of an .ico: header, bottom-up BGRA rows, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    mask_row = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(size)):
        row = bytearray(mask_row)
        for x in range(size):
            r, g, b, a = icon_pixel(x, y, size)
            pixels += bytes((b, g, r, a))
            if a == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + bytes(pixels) + bytes(mask)


def write_icon(path):
    images = [icon_image(32), icon_image(16)]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip((32, 16), images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    with open(path, "wb") as f:
        f.write(out + b"".join(images))


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "."
    os.makedirs(out_dir, exist_ok=True)
    for name, seconds, rate, width, notes in SOUNDS:
        write_wave(os.path.join(out_dir, name), render(notes, seconds, rate), rate, width)
    write_icon(os.path.join(out_dir, "DranvelOne.ico"))


if __name__ == "__main__":
    main()
