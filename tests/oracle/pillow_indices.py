"""Decodes the first image of each GIF named on the command line with Pillow.

Prints one line per file: the SHA-256 of the image's palette indices in row
order, then its width and height, or "error" and a reason. Pillow's own
frame loading pastes the image onto the logical screen; the test needs the
image's own rectangle, so its GIF decoder is run directly on an image of the
descriptor's size.
"""
import hashlib
import sys

from PIL import Image


def first_image_indices(path):
    with Image.open(path) as im:
        name, extents, offset, args = im.tile[0]
        x0, y0, x1, y1 = extents
        width, height = x1 - x0, y1 - y0
        target = Image.new("P", (width, height), 0)
        decoder = Image._getdecoder("P", name, args)
        decoder.setimage(target.im, (0, 0, width, height))
        with open(path, "rb") as fp:
            fp.seek(offset)
            data = fp.read()
        while True:
            consumed, status = decoder.decode(data)
            if consumed < 0:
                break
            if status < 0:
                raise RuntimeError("decoder error %d" % status)
            data = data[consumed:]
            if not data:
                raise RuntimeError("truncated")
        decoder.cleanup()
        return target.tobytes(), width, height


def main():
    for path in sys.argv[1:]:
        try:
            indices, width, height = first_image_indices(path)
            print(hashlib.sha256(indices).hexdigest(), width, height)
        except Exception as exc:  # reported to the test, which fails on it
            print("error", type(exc).__name__, str(exc).replace("\n", " "))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
