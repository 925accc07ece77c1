#!/usr/bin/python3
"""Writes the picture fuzzer's seed files into fuzz/seeds/picture/.

Small PNG, JPEG and GIF files of each kind morvkit decodes: every PNG
colour type and depth that needs its own transformation, interlaced and
not; baseline, progressive, grey and CMYK JPEGs with and without chroma
subsampling and restart markers. Needs Pillow (Debian's python3-pil).
"""
import io
import os
import struct
import zlib

from PIL import Image

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "picture")


def drawing(mode="RGB", size=(12, 9)):
    im = Image.new("RGB", size)
    w, h = size
    im.putdata([(x * 255 // w, y * 255 // h, (x * y * 7) & 255) for y in range(h) for x in range(w)])
    return im.convert(mode)


def save(name, im, **options):
    out = io.BytesIO()
    im.save(out, **options)
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(out.getvalue())


def interlaced(name, im):
    """An Adam7 RGBA PNG, put together here as Pillow writes none."""
    w, h = im.size
    pixels = im.tobytes()
    raw = bytearray()
    for x0, y0, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                           (1, 0, 2, 2), (0, 1, 1, 2)]:
        for y in range(y0, h, dy) if x0 < w else []:
            raw.append(0)
            for x in range(x0, w, dx):
                raw += pixels[(y * w + x) * 4:(y * w + x) * 4 + 4]

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 1)) +
                chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))


def main():
    os.makedirs(HERE, exist_ok=True)
    save("rgb.png", drawing(), format="PNG")
    interlaced("rgba-interlaced.png", drawing("RGBA"))
    save("grey.png", drawing("L"), format="PNG")
    save("grey-alpha.png", drawing("LA"), format="PNG")
    save("one-bit.png", drawing("1"), format="PNG")
    save("deep-grey.png", drawing("I").point(lambda v: v * 250), format="PNG")
    save("palette-trns.png", drawing("P"), format="PNG", transparency=3)
    save("baseline.jpg", drawing(size=(19, 13)), format="JPEG", quality=80)
    save("full-chroma.jpg", drawing(), format="JPEG", quality=90, subsampling=0)
    save("progressive.jpg", drawing(size=(19, 13)), format="JPEG", quality=80, progressive=True)
    save("grey.jpg", drawing("L"), format="JPEG", quality=75)
    save("cmyk.jpg", drawing("CMYK"), format="JPEG", quality=75)
    save("restarts.jpg", drawing(size=(40, 24)), format="JPEG", quality=70, restart_marker_blocks=1)
    save("tiny.gif", drawing("P", (5, 3)), format="GIF", transparency=2)


if __name__ == "__main__":
    main()
