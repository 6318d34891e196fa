#!/usr/bin/python3
"""Draws the application icon (a white shield on a blue rounded square) and writes every size the
application and its bundles use. Run from this folder; the outputs are committed."""
import struct
import zlib

SUPERSAMPLE = 4


def coverage(u, v):
    """Background alpha and shield alpha at a point of the unit square."""
    r = 0.2  # corner radius of the rounded square
    dx = max(r - u, 0, u - (1 - r))
    dy = max(r - v, 0, v - (1 - r))
    background = 1.0 if dx * dx + dy * dy <= r * r else 0.0
    # Shield: flat top at 0.2, straight sides down to 0.55, then curving to a point at 0.84.
    x = abs(u - 0.5)
    if v < 0.2 or v > 0.84:
        shield = 0.0
    elif v <= 0.55:
        shield = 1.0 if x <= 0.28 else 0.0
    else:
        t = (v - 0.55) / 0.29
        shield = 1.0 if x <= 0.28 * (1 - t * t) ** 0.5 else 0.0
    # A blue notch inside the shield keeps it readable at small sizes.
    if 0.33 < v < 0.62 and x < 0.07 + (0.62 - v) * 0.1 and v > 0.33 + x * 1.2:
        shield = 0.0
    return background, shield


def render(size):
    pixels = bytearray()
    n = SUPERSAMPLE
    for y in range(size):
        for x in range(size):
            bg = sh = 0.0
            for sy in range(n):
                for sx in range(n):
                    u = (x + (sx + 0.5) / n) / size
                    v = (y + (sy + 0.5) / n) / size
                    b, s = coverage(u, v)
                    bg += b
                    sh += s * b
            bg /= n * n
            sh /= n * n
            v = y / size
            top, bottom = (38, 146, 240), (11, 74, 168)
            base = [top[i] + (bottom[i] - top[i]) * v for i in range(3)]
            alpha = bg
            if alpha > 0:
                mix = sh / alpha
                rgb = [round(c * (1 - mix) + 255 * mix) for c in base]
            else:
                rgb = [0, 0, 0]
            pixels += bytes(rgb) + bytes([round(alpha * 255)])
    return bytes(pixels)


def png(size, rgba):
    raw = b"".join(b"\0" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    small, mid, large = render(32), render(128), render(256)
    p32, p128, p256 = png(32, small), png(128, mid), png(256, large)
    files = {
        "32x32.rgba": small,
        "32x32.png": p32,
        "128x128.png": p128,
        "128x128@2x.png": p256,
        "icon.ico": ico([(32, p32), (128, p128), (256, p256)]),
        "icon.icns": icns([(b"ic11", p32), (b"ic07", p128), (b"ic08", p256)]),
    }
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
