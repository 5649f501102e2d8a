# What a screenshot shows: PNG decoding (8-bit RGB or RGBA, not interlaced, as WebDriver and
# ImageMagick write them), raw pixels grabbed from the screen, and the contrast of two colours
# as WCAG defines it.
import struct
import zlib
from collections import Counter


def decode_png(data):
    """PNG bytes -> (width, height, rows), each row a list of (r, g, b) tuples."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, header, compressed = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
    width, height, depth, colour_type, _, _, interlace = header
    if depth != 8 or colour_type not in (2, 6) or interlace != 0:
        raise ValueError(f"unsupported PNG: depth {depth}, colour type {colour_type}")
    channels = 4 if colour_type == 6 else 3
    stride = width * channels
    raw = zlib.decompress(compressed)
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - up_left
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - up_left)
                nearest = left if pa <= pb and pa <= pc else up if pb <= pc else up_left
                line[i] = (line[i] + nearest) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return width, height, rows


def luminance(colour):
    def channel(value):
        c = value / 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = colour
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def contrast(a, b):
    """WCAG contrast ratio, 1 (same) to 21 (black on white)."""
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def css_colour(text):
    """'rgb(1, 2, 3)' or 'rgba(1, 2, 3, 0.5)' -> (1, 2, 3)."""
    inside = text[text.index("(") + 1:text.index(")")]
    return tuple(int(float(part)) for part in inside.split(",")[:3])


def text_against_ground(png, left=0.0, right=1.0):
    """(ground, ink) of a control's screenshot, within the horizontal band [left, right) of its
    inner part: the colour drawn most (what lies behind the text) and, of the others, the one
    that stands out most from it (the text's own pixels)."""
    width, height, rows = decode_png(png)
    x0, x1 = int(width * left) + 3, int(width * right) - 3
    y0, y1 = 3, height - 3
    counts = Counter(pixel for row in rows[y0:y1] for pixel in row[x0:x1])
    if not counts:
        raise ValueError("empty screenshot")
    ground = counts.most_common(1)[0][0]
    ink = max(counts, key=lambda pixel: contrast(pixel, ground))
    return ground, ink



def rgb_rows(raw, width):
    """Raw 8-bit RGB bytes -> rows of (r, g, b) tuples."""
    stride = width * 3
    if width <= 0 or len(raw) % stride:
        raise ValueError(f"{len(raw)} bytes are no whole rows of {width} pixels")
    return [[tuple(raw[at:at + 3]) for at in range(start, start + stride, 3)]
            for start in range(0, len(raw), stride)]


def icon_against_ground(rows, margin):
    """(ground, ink) of an icon grabbed with `margin` pixels around its box: the colour drawn
    most in that margin (what lies behind the icon) and, inside the box, the pixel that stands
    out most from it."""
    height, width = len(rows), len(rows[0])

    def inside(x, y):
        return margin <= x < width - margin and margin <= y < height - margin
    around = Counter(pixel for y, row in enumerate(rows) for x, pixel in enumerate(row)
                     if not inside(x, y))
    ground = around.most_common(1)[0][0]
    ink = max((pixel for y, row in enumerate(rows) for x, pixel in enumerate(row)
               if inside(x, y)), key=lambda pixel: contrast(pixel, ground))
    return ground, ink


def ring_against_surroundings(before, after, least=3.0):
    """How a control's surroundings changed when it took the focus: (pixels changed, pixels
    whose new colour has at least `least`:1 against what was drawn there before)."""
    changed = ring = 0
    for row_before, row_after in zip(before, after):
        for old, new in zip(row_before, row_after):
            if old != new:
                changed += 1
                ring += contrast(old, new) >= least
    return changed, ring
