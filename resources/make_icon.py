#!/usr/bin/env python3
"""Draws the Emberholt application icon and writes it as resources/emberholt.ico.

The picture: a beacon fire burning on top of a dark keep, in front of an ember
glow, on a rounded dark tile. Every size is drawn from the same shapes; the small
sizes snap the keep's straight edges to whole pixels and leave out details that
would only smear at that scale.

Standard library only, so the icon can be rebuilt anywhere Python 3 runs:
    python3 resources/make_icon.py [output.ico] [--preview DIR]
--preview also writes every size as a PNG file into DIR.
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
# Sizes from this one up are stored as PNG inside the .ico; the 256 image as an
# uncompressed bitmap would be three quarters of the whole file.
PNG_FROM_SIZE = 256


def hex_colour(text):
    value = int(text.lstrip("#"), 16)
    return ((value >> 16 & 255) / 255.0, (value >> 8 & 255) / 255.0, (value & 255) / 255.0)


def mix(a, b, t):
    t = min(1.0, max(0.0, t))
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def smoothstep(edge0, edge1, x):
    t = min(1.0, max(0.0, (x - edge0) / (edge1 - edge0)))
    return t * t * (3.0 - 2.0 * t)


TILE_DARK = hex_colour("#140a0d")
TILE_GLOW = hex_colour("#9c3210")
TILE_RIM = hex_colour("#6b2c18")
STONE_TOP = hex_colour("#2e1c1e")
STONE_BOTTOM = hex_colour("#0e080b")
STONE_EDGE_LIGHT = hex_colour("#8a4426")
MORTAR = hex_colour("#24161a")
DOOR_INNER = hex_colour("#ffc24a")
DOOR_OUTER = hex_colour("#d2561a")
FLAME_OUTER_TIP = hex_colour("#d8300e")
FLAME_OUTER_BASE = hex_colour("#ff6a1a")
FLAME_MIDDLE_TIP = hex_colour("#ff8a1c")
FLAME_MIDDLE_BASE = hex_colour("#ffb52e")
FLAME_CORE_TIP = hex_colour("#ffe27a")
FLAME_CORE_BASE = hex_colour("#fff7d6")
SPARK = hex_colour("#ffc04a")


class Tongue:
    """One flame tongue: a teardrop from a round base to a pointed, bent tip."""

    def __init__(self, base, tip, half_width, bend):
        self.tip = tip
        dx, dy = base[0] - tip[0], base[1] - tip[1]
        self.length = math.hypot(dx, dy)
        self.axis = (dx / self.length, dy / self.length)
        self.half_width = half_width
        self.bend = bend

    def position(self, x, y):
        """Where (x, y) lies along the tongue (0 tip, 1 base), or None when outside."""
        px, py = x - self.tip[0], y - self.tip[1]
        along = (px * self.axis[0] + py * self.axis[1]) / self.length
        if along <= 0.0 or along >= 1.0:
            return None
        across = px * self.axis[1] - py * self.axis[0]
        # The bend peaks near the tip, so the tongue flicks instead of leaning.
        centre = self.bend * (1.0 - along) ** 2 * along * 6.75
        # Concave towards the tip, round at the base; widest two thirds down.
        width = self.half_width * 1.74 * along**1.3 * (1.0 - along) ** 0.5
        return along if abs(across - centre) < width else None

    @staticmethod
    def first_hit(tongues, x, y):
        for tongue in tongues:
            along = tongue.position(x, y)
            if along is not None:
                return along
        return None


class Design:
    """The icon's shapes in unit coordinates (0..1, y down), fitted to one size."""

    def __init__(self, size):
        self.size = size
        self.small = size <= 24
        px = 1.0 / size

        def snap(value):
            # Whole pixels keep the keep's outline crisp where a pixel is a big share.
            return round(value * size) / size if size <= 48 else value

        self.tile_margin = 0.0 if size <= 24 else 0.02
        self.tile_radius = 0.2
        self.rim_width = max(px, 0.022)

        self.tower = (snap(0.3), snap(0.57), snap(0.7), 1.0)
        self.parapet = (snap(0.22), snap(0.5), snap(0.78), snap(0.58))
        merlon_width = snap(0.13) if size <= 48 else 0.13
        merlon_top = snap(0.4)
        self.merlons = [
            (self.parapet[0], merlon_top, self.parapet[0] + merlon_width, self.parapet[1]),
            (self.parapet[2] - merlon_width, merlon_top, self.parapet[2], self.parapet[1]),
        ]
        # Below 32 pixels a lit edge is a whole brown row that muddies the silhouette.
        self.edge_light = 0.0 if size < 32 else max(px * 0.6, 0.016)

        door_half = snap(0.07) if size <= 48 else 0.07
        self.door = (0.5 - door_half, snap(0.8), 0.5 + door_half, 1.0)
        self.window = None if size < 32 else (0.475, 0.63, 0.525, 0.72)
        self.mortar = size >= 128

        if self.small:
            # One broad tongue: side tongues would merge into a blur of a few pixels.
            self.flame_outer = [Tongue((0.5, 0.56), (0.52, 0.04), 0.22, 0.03)]
            self.flame_middle = [Tongue((0.5, 0.56), (0.51, 0.16), 0.16, 0.02)]
            self.flame_core = [Tongue((0.5, 0.56), (0.5, 0.3), 0.1, 0.0)]
        else:
            self.flame_outer = [
                Tongue((0.5, 0.56), (0.53, 0.06), 0.175, 0.045),
                Tongue((0.43, 0.55), (0.33, 0.2), 0.085, -0.03),
                Tongue((0.57, 0.55), (0.67, 0.24), 0.08, 0.03),
            ]
            self.flame_middle = [Tongue((0.5, 0.56), (0.515, 0.18), 0.12, 0.03)]
            self.flame_core = [Tongue((0.5, 0.56), (0.5, 0.31), 0.07, 0.01)]

        self.sparks = []
        if size >= 48:
            self.sparks = [
                (0.27, 0.24, 0.016),
                (0.75, 0.14, 0.013),
                (0.22, 0.38, 0.011),
                (0.79, 0.34, 0.012),
            ]


def inside_box(box, x, y):
    return box[0] <= x < box[2] and box[1] <= y < box[3]


def rounded_tile_distance(design, x, y):
    """Signed distance to the tile's outline (negative inside)."""
    lo = design.tile_margin
    hi = 1.0 - design.tile_margin
    r = design.tile_radius
    qx = abs(x - 0.5) - (0.5 - lo - r)
    qy = abs(y - 0.5) - (hi - 0.5 - r)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def tile_colour(design, x, y, distance):
    # The glow centres on the fire, a little above the middle of the tile.
    r = math.hypot((x - 0.5) * 1.15, y - 0.38)
    colour = mix(TILE_GLOW, TILE_DARK, smoothstep(0.0, 0.62, r))
    if -distance < design.rim_width:
        colour = mix(colour, TILE_RIM, 0.75)
    return colour


def keep_colour(design, x, y):
    """The keep's colour at (x, y), or None where the keep is not."""
    in_tower = inside_box(design.tower, x, y)
    in_parapet = inside_box(design.parapet, x, y)
    merlon = next((m for m in design.merlons if inside_box(m, x, y)), None)
    if not (in_tower or in_parapet or merlon):
        return None
    if inside_box(design.door, x, y):
        return door_colour(design, x, y)
    if design.window and in_arch(design.window, x, y):
        return mix(DOOR_OUTER, DOOR_INNER, 0.3)

    colour = mix(STONE_TOP, STONE_BOTTOM, smoothstep(0.4, 1.0, y))
    if design.mortar and (in_tower or in_parapet) and on_mortar(design, x, y):
        colour = mix(colour, MORTAR, 0.8)
    # The fire lights the upper faces of the stone.
    top = merlon[1] if merlon else design.parapet[1] if in_parapet else design.tower[1]
    if y - top < design.edge_light:
        colour = mix(colour, STONE_EDGE_LIGHT, 0.85)
    elif in_tower and not in_parapet and design.size >= 64:
        # A faint glow down the tower's sides keeps it apart from the dark tile.
        side = min(x - design.tower[0], design.tower[2] - x)
        if side < design.edge_light:
            colour = mix(colour, STONE_EDGE_LIGHT, 0.45 * (1.0 - smoothstep(0.6, 1.0, y)))
    return colour


def in_arch(box, x, y):
    """Inside a box whose top is a half circle."""
    if not inside_box(box, x, y):
        return False
    half = (box[2] - box[0]) / 2.0
    top_centre = box[1] + half
    return y >= top_centre or math.hypot(x - box[0] - half, y - top_centre) <= half


def door_colour(design, x, y):
    x0, y0, x1, _ = design.door
    half = (x1 - x0) / 2.0
    cx = x0 + half
    # A round arch on top once there are pixels enough to show it.
    if design.size >= 32 and not in_arch(design.door, x, y):
        return mix(STONE_TOP, STONE_BOTTOM, smoothstep(0.4, 1.0, y))
    return mix(DOOR_INNER, DOOR_OUTER, abs(x - cx) / half * 0.8 + (1.0 - y) * 1.5)


def on_mortar(design, x, y):
    course = 0.055
    line = 0.006
    row = math.floor((y - design.parapet[1]) / course)
    if (y - design.parapet[1]) - row * course < line:
        return True
    joint = 0.09
    shift = joint / 2.0 if row % 2 else 0.0
    return (x - design.tower[0] + shift) % joint < line


def flame_colour(design, x, y):
    along = Tongue.first_hit(design.flame_core, x, y)
    if along is not None:
        return mix(FLAME_CORE_TIP, FLAME_CORE_BASE, along)
    along = Tongue.first_hit(design.flame_middle, x, y)
    if along is not None:
        return mix(FLAME_MIDDLE_TIP, FLAME_MIDDLE_BASE, along)
    along = Tongue.first_hit(design.flame_outer, x, y)
    if along is not None:
        # Small sizes start the outer flame brighter so it does not sink into the glow.
        tip = FLAME_MIDDLE_TIP if design.small else FLAME_OUTER_TIP
        return mix(tip, FLAME_OUTER_BASE, along)
    return None


def spark_colour(design, x, y):
    for sx, sy, radius in design.sparks:
        if math.hypot(x - sx, y - sy) < radius:
            return SPARK
    return None


def sample(design, x, y):
    """Premultiplied RGBA of one sample point."""
    distance = rounded_tile_distance(design, x, y)
    if distance > 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    colour = (
        keep_colour(design, x, y)
        or flame_colour(design, x, y)
        or spark_colour(design, x, y)
        or tile_colour(design, x, y, distance)
    )
    return (colour[0], colour[1], colour[2], 1.0)


def render(size):
    """Rows of straight-alpha RGBA bytes, top row first."""
    design = Design(size)
    # About a thousand samples across at every size: the small sizes get the
    # most samples per pixel, where smooth edges matter most.
    grid = max(4, min(16, 1024 // size))
    step = 1.0 / (size * grid)
    offsets = [(i + 0.5) * step for i in range(grid)]
    count = grid * grid
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for oy in offsets:
                y = py / size + oy
                for ox in offsets:
                    sr, sg, sb, sa = sample(design, px / size + ox, y)
                    r += sr
                    g += sg
                    b += sb
                    a += sa
            row += straight_rgba(r / count, g / count, b / count, a / count)
        rows.append(bytes(row))
    return rows


def straight_rgba(r, g, b, a):
    if a <= 0.0:
        return bytes(4)
    return bytes(
        (
            to_byte(r / a),
            to_byte(g / a),
            to_byte(b / a),
            to_byte(a),
        )
    )


def to_byte(value):
    return max(0, min(255, int(round(value * 255.0))))


def png_bytes(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def dib_bytes(size, rows):
    """An icon bitmap: header with doubled height, BGRA rows bottom-up, then the AND mask."""
    mask_stride = (size + 31) // 32 * 4
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(rows):
        mask_row = bytearray(mask_stride)
        for x in range(size):
            r, g, b, a = row[4 * x : 4 * x + 4]
            pixels += bytes((b, g, r, a))
            if a == 0:
                mask_row[x // 8] |= 0x80 >> (x % 8)
        mask += mask_row
    header = struct.pack(
        "<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0
    )
    return header + bytes(pixels) + bytes(mask)


def ico_bytes(images):
    """images: (size, encoded image) pairs, smallest first."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in images:
        # A width or height of 256 is written as 0: the field is one byte.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(data for _, data in images)


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    output = os.path.join(here, "emberholt.ico")
    preview = None
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--preview" and args:
            preview = args.pop(0)
        elif arg.startswith("-"):
            sys.stderr.write(__doc__)
            return 2
        else:
            output = arg

    images = []
    for size in SIZES:
        rows = render(size)
        encode = png_bytes if size >= PNG_FROM_SIZE else dib_bytes
        images.append((size, encode(size, rows)))
        if preview:
            os.makedirs(preview, exist_ok=True)
            with open(os.path.join(preview, "emberholt-%d.png" % size), "wb") as out:
                out.write(png_bytes(size, rows))
    with open(output, "wb") as out:
        out.write(ico_bytes(images))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
