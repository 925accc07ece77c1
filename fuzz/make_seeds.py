#!/usr/bin/python3
"""Writes the fuzzers' own seed files into fuzz/seeds/.

Each seed is a small GIF that reaches a corner the bundled corpus reaches
rarely or only in big files. Run it from anywhere; it needs only Python 3.
"""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")


def word(v):
    return struct.pack("<H", v)


def header(version=b"89a"):
    return b"GIF" + version


def screen(width, height, packed, bg=0):
    return word(width) + word(height) + bytes([packed, bg, 0])


def table(count, seed=0):
    return b"".join(bytes([(i * 37 + seed) & 255, (255 - i) & 255, (i * 11) & 255])
                    for i in range(count))


def gce(packed=0, delay=0, index=0, size=4):
    body = bytes([packed]) + word(delay) + (bytes([index]) if size == 4 else b"")
    return b"\x21\xf9" + bytes([size]) + body + b"\x00"


def sub_blocks(data, length=255):
    out = b""
    for i in range(0, len(data), length):
        chunk = data[i:i + length]
        out += bytes([len(chunk)]) + chunk
    return out + b"\x00"


def extension(label, payload, length=255):
    return b"\x21" + bytes([label]) + sub_blocks(payload, length)


def descriptor(width, height, packed=0, left=0, top=0):
    return b"\x2c" + word(left) + word(top) + word(width) + word(height) + bytes([packed])


def pack(codes):
    """Codes as (value, width) pairs, least significant bit first."""
    acc = 0
    bits = 0
    out = bytearray()
    for value, width in codes:
        acc |= value << bits
        bits += width
        while bits >= 8:
            out.append(acc & 255)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 255)
    return bytes(out)


def lzw(pixels, min_code_size):
    """A plain LZW encoder: strings as long as the table allows, the code width
    growing as the decoder expects, a clear code when the table is full."""
    clear = 1 << min_code_size
    end = clear + 1
    width = min_code_size + 1
    codes = [(clear, width)]
    table = {(p,): p for p in range(clear)}
    next_code = clear + 2
    current = ()
    for p in pixels:
        candidate = current + (p,)
        if candidate in table:
            current = candidate
            continue
        codes.append((table[current], width))
        if next_code < 4096:
            table[candidate] = next_code
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
        else:
            codes.append((clear, width))
            table = {(q,): q for q in range(clear)}
            next_code = clear + 2
            width = min_code_size + 1
        current = (p,)
    if current:
        codes.append((table[current], width))
        # The decoder defines an entry for this code too; it may widen.
        if next_code < 4096:
            next_code += 1
            if next_code > (1 << width) and width < 12:
                width += 1
    codes.append((end, width))
    return bytes([min_code_size]) + pack(codes)


def image_data(pixels, min_code_size, length=255):
    data = lzw(pixels, min_code_size)
    return data[:1] + sub_blocks(data[1:], length)


def pattern(width, height, colours):
    return [(x * 3 + y * 5 + (x * y) % 7) % colours for y in range(height) for x in range(width)]


def interlace_order(height):
    rows = []
    for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)):
        rows += range(start, height, step)
    return rows


def interlaced(pixels, width, height):
    rows = [pixels[y * width:(y + 1) * width] for y in range(height)]
    return [p for y in interlace_order(height) for p in rows[y]]


SEEDS = {}


def seed(name):
    def register(build):
        SEEDS[name] = build
        return build
    return register


@seed("tiny-2x2.gif")
def _():
    return (header() + screen(2, 2, 0x81) + table(4) + descriptor(2, 2) +
            image_data([0, 1, 2, 3], 2) + b";")


@seed("gif87a-no-extensions.gif")
def _():
    return (header(b"87a") + screen(8, 3, 0xA2) + table(8) + descriptor(8, 3) +
            image_data(pattern(8, 3, 8), 3) + b";")


@seed("interlaced-5-rows.gif")
def _():
    pixels = pattern(3, 5, 4)
    return (header() + screen(3, 5, 0x81) + table(4) + descriptor(3, 5, 0x40) +
            image_data(interlaced(pixels, 3, 5), 2) + b";")


@seed("local-table-only.gif")
def _():
    return (header() + screen(4, 4, 0x00) + descriptor(4, 4, 0xA2, 1, 1) + table(8, 99) +
            image_data(pattern(4, 4, 8), 3) + b";")


@seed("no-colour-table.gif")
def _():
    return (header() + screen(3, 2, 0x00) + descriptor(3, 2) +
            image_data(pattern(3, 2, 4), 2) + b";")


@seed("animation-extensions.gif")
def _():
    loop = extension(0xFF, b"NETSCAPE2.0", 11)[:-1]  # identifier block only
    loop += b"\x03\x01\x00\x00\x00"
    out = header() + screen(4, 4, 0xF1) + table(4) + loop
    out += extension(0xFE, b"a comment, in two sub-blocks", 16)
    out += extension(0x01, bytes([12, 0, 0, 0, 0, 4, 0, 4, 0, 8, 8, 0, 1]) + b"text", 13)
    for frame in range(3):
        out += gce(0x09 | (frame << 2), 10 * frame, frame)
        out += descriptor(4 - frame, 4 - frame, 0, frame, frame)
        out += image_data(pattern(4 - frame, 4 - frame, 4), 2)
    return out + b";"


@seed("gce-odd-sizes.gif")
def _():
    return (header() + screen(2, 2, 0x80) + table(2) + gce(0x05, 7, 1) + gce(0x00, 3, size=3) +
            b"\x21\xf9\x06\x09\x01\x00\x01\x02\x03\x00" + descriptor(2, 2) +
            image_data([1, 0, 0, 1], 2) + b";")


@seed("code-size-11.gif")
def _():
    return (header() + screen(6, 1, 0x00) + descriptor(6, 1) +
            image_data([0, 1, 2, 1500, 2047, 0], 11) + b";")


@seed("one-byte-sub-blocks.gif")
def _():
    # 9-bit codes carried in sub-blocks of one byte: each code straddles two
    # or three sub-blocks.
    return (header() + screen(16, 2, 0xF7) + table(256) + descriptor(16, 2) +
            image_data(pattern(16, 2, 256), 8, length=1) + b";")


@seed("full-table.gif")
def _():
    # Pseudo-random pixels: enough new strings to define all 4096 entries,
    # so the encoder clears and starts again.
    pixels = []
    state = 1
    for _ in range(128 * 128):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        pixels.append(state >> 27)
    return (header() + screen(128, 128, 0xB3) + table(16) + descriptor(128, 128) +
            image_data(pixels, 4) + b";")


@seed("portrait-95x95.gif")
def _():
    pixels = pattern(95, 95, 256)
    return (header() + screen(95, 95, 0xF7) + table(256) + gce(0, 0) + descriptor(95, 95) +
            image_data(pixels, 8) + b";")


@seed("zero-sized-images.gif")
def _():
    return (header() + screen(2, 2, 0x80) + table(2) + descriptor(0, 0) + b"\x02\x02\x4c\x01\x00" +
            descriptor(3, 0) + b"\x02\x00" + descriptor(1, 1) + image_data([1], 2) + b";")


def main():
    os.makedirs(HERE, exist_ok=True)
    for name, build in sorted(SEEDS.items()):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(build())


if __name__ == "__main__":
    main()
