#!/usr/bin/env python3
"""Draws the application icons into icons/, and the interface's 1024 px logo into web-ui/public/:
a rounded square in the accent colour with a white upload arrow. Run by hand when the icon
changes; the PNG, ICNS and ICO files are committed."""
import os
import struct
import sys
import zlib

ACCENT = (0x2D, 0xC6, 0xF0)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for anti-aliased edges


def inside_rounded_square(x, y, radius):
    # unit square [0, 1] with corner radius
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and 0 <= x <= 1 and 0 <= y <= 1


def inside_arrow(x, y):
    # shaft
    if 0.43 <= x <= 0.57 and 0.40 <= y <= 0.70:
        return True
    # head: triangle with apex (0.5, 0.20), base from (0.27, 0.45) to (0.73, 0.45)
    if 0.20 <= y <= 0.45:
        half = (y - 0.20) / 0.25 * 0.23
        if abs(x - 0.5) <= half:
            return True
    # tray under the arrow
    if 0.25 <= x <= 0.75 and 0.76 <= y <= 0.83:
        return True
    return False


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            bg = fg = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    # leave a small margin so the square does not touch the edges
                    mx = (x - 0.04) / 0.92
                    my = (y - 0.04) / 0.92
                    if inside_rounded_square(mx, my, 0.22):
                        if inside_arrow(mx, my):
                            fg += 1
                        else:
                            bg += 1
            total = SAMPLES * SAMPLES
            cover = bg + fg
            if cover == 0:
                row += bytes((0, 0, 0, 0))
                continue
            colour = [(ACCENT[i] * bg + WHITE[i] * fg) // cover for i in range(3)]
            row += bytes(colour + [255 * cover // total])
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(b"\x00" + row for row in draw(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b"".join(data for _, data in images)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "icons")
    os.makedirs(out, exist_ok=True)
    p32, p128, p256 = png(32), png(128), png(256)
    files = {
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.icns": icns([(b"ic07", p128), (b"ic08", p256)]),
        "icon.ico": ico([(32, p32), (256, p256)]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    if len(sys.argv) <= 1:
        public = os.path.join(os.path.dirname(__file__), "..", "..", "web-ui", "public")
        with open(os.path.join(public, "logo-tovrel.png"), "wb") as f:
            f.write(png(1024))


if __name__ == "__main__":
    main()
