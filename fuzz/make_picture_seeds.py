#!/usr/bin/python3
"""Writes the picture fuzzer's seed files into fuzz/seeds/picture/.

Small PNG, JPEG and GIF files of each kind morvkit decodes: every PNG
colour type and depth that needs its own transformation, interlaced and
not; baseline, progressive, grey and CMYK JPEGs with and without chroma
subsampling and restart markers. Needs Pillow (Debian's python3-pil).
"""
import io
import os
import sys

from PIL import Image

sys.dont_write_bytecode = True  # nothing written beside the module
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "oracle"))
from adam7_png import write_adam7_png  # noqa: E402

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
    write_adam7_png(os.path.join(HERE, name), im)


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
