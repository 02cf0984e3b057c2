#!/usr/bin/env python3
"""Writes the icons of the Windows build as .ico files.

  make_icon.py app  OUT.ico   the application icon: a monitor glyph in six sizes
  make_icon.py favicon OUT.ico  the same glyph in the page set's sizes (ui/favicon.ico)
  make_icon.py test OUT.ico   the icon of a test program: a fixed pattern whose
                              64x64 pixels the Windows tests know (see pattern())

Every image is a 32-bit BGRA bitmap with its 1-bit AND mask, as Windows keeps
icons in executables; fully transparent pixels have their mask bit set.
"""
import struct
import sys

APP_SIZES = (16, 24, 32, 48, 64, 256)
TEST_SIZES = (32, 64)
FAVICON_SIZES = (16, 32, 48)


def monitor(size, x, y):
    """The application glyph: a monitor with a blue screen on a small stand."""
    s = size / 16.0
    # frame
    fx0, fy0, fx1, fy1 = 1 * s, 2 * s, 15 * s, 11.5 * s
    # stand
    sx0, sx1, sy0, sy1 = 6.5 * s, 9.5 * s, 11.5 * s, 13.5 * s
    bx0, bx1, by0, by1 = 4 * s, 12 * s, 13.5 * s, 14.5 * s
    px, py = x + 0.5, y + 0.5
    if fx0 <= px < fx1 and fy0 <= py < fy1:
        border = max(1.0, s)
        if px < fx0 + border or px >= fx1 - border or py < fy0 + border or py >= fy1 - border:
            return (40, 44, 52, 255)
        # screen: a vertical gradient, lighter at the top
        t = (py - fy0) / (fy1 - fy0)
        return (int(70 + 60 * (1 - t)), int(140 + 60 * (1 - t)), 235, 255)
    if (sx0 <= px < sx1 and sy0 <= py < sy1) or (bx0 <= px < bx1 and by0 <= py < by1):
        return (40, 44, 52, 255)
    return (0, 0, 0, 0)


def pattern(size, x, y):
    """The test icon, scaled from its 64x64 form. Every pixel is either fully
    opaque or fully transparent, so a drawing of it can be compared exactly."""
    x64, y64 = x * 64 // size, y * 64 // size
    if x64 < 4 or y64 < 4 or x64 >= 60 or y64 >= 60:
        return (0, 0, 0, 0)
    if x64 < 32 and y64 < 32:
        return (255, 0, 0, 255)
    if y64 < 32:
        return (0, 255, 0, 255)
    if x64 < 32:
        return (0, 0, 255, 255)
    return ((x64 * 4) & 255, (y64 * 4) & 255, 128, 255)


def image(size, pixel):
    """One icon image: BITMAPINFOHEADER, bottom-up BGRA rows, bottom-up AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in range(size - 1, -1, -1):
        row_mask = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = pixel(size, x, y)
            colour += bytes((b, g, r, a))
            if a == 0:
                row_mask[x // 8] |= 0x80 >> (x % 8)
        mask += row_mask
    return header + bytes(colour) + bytes(mask)


def ico(sizes, pixel):
    images = [image(size, pixel) for size in sizes]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("app", "favicon", "test"):
        sys.stderr.write(__doc__)
        return 2
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "app":
        data = ico(APP_SIZES, monitor)
    elif kind == "favicon":
        data = ico(FAVICON_SIZES, monitor)
    else:
        data = ico(TEST_SIZES, pattern)
    with open(path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
