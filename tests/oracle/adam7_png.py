"""An Adam7-interlaced RGBA PNG put together by hand, as Pillow writes none.

Shared by the picture reader's test and the picture fuzzer's seeds.
"""
import struct
import zlib

# Each pass: its first column and row, and its column and row steps.
PASSES = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
          (0, 1, 1, 2)]


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def write_adam7_png(path, im):
    """Writes the RGBA image `im` to `path`: the seven passes' rows, a filter
    byte 0 before each, in one IDAT. A pass with no column has no rows."""
    w, h = im.size
    pixels = im.tobytes()
    raw = bytearray()
    for x0, y0, dx, dy in PASSES:
        for y in range(y0, h, dy) if x0 < w else []:
            raw.append(0)
            for x in range(x0, w, dx):
                raw += pixels[(y * w + x) * 4:(y * w + x) * 4 + 4]
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 1)) +
                chunk(b"IDAT", zlib.compress(bytes(raw))) + chunk(b"IEND", b""))
