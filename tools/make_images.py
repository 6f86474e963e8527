#!/usr/bin/python3
"""Draw the window artwork of upd and write it as 24-bit Windows BMP files.

    /usr/bin/python3 tools/make_images.py [OUTPUT_DIR]

Writes bg.sys (270 x 300 background with the header, the three buttons and the
progress trough), bar.sys (239 x 27 bar fill), sep.sys (12 x 35, two divider
posts) and vuzep.sys (32 x 32 window icon) into OUTPUT_DIR, by default the
project's bin/ directory.

Only the Python standard library is used. Text is drawn with the small pixel
font defined below. Everything is computed with plain arithmetic and no
randomness, so every run writes the same bytes.
"""

import os
import struct
import sys

# --------------------------------------------------------------------------
# Geometry the program relies on (window coordinates, inclusive bounds).

WIN_W, WIN_H = 270, 300

BUTTONS = (
    # label, x0, y0, x1, y1, style
    ("Update", 52, 75, 218, 107, "primary"),
    ("Stop", 52, 134, 218, 166, "plain"),
    ("Exit", 52, 193, 218, 225, "plain"),
)

BAR_X, BAR_Y, BAR_W, BAR_H = 15, 268, 239, 27       # trough interior 15..253 x 268..294
SEP_W, SEP_H = 5, 35
SEP_POS = ((52, 263), (212, 263))                     # left post, right post
SEP_FILE_X = (0, 7)                                   # their columns inside sep.sys

ICON = 32

# The status line's band (inclusive bounds): the program draws its text here, so the background
# keeps it plain.
STATUS_BAND = (10, 229, 259, 260)

# --------------------------------------------------------------------------
# Palette: deep slate panel, steel-blue buttons, blue-to-teal progress.

BG_TOP = (38, 52, 70)
BG_BOTTOM = (22, 30, 42)
HEADER_TOP = (27, 38, 53)
HEADER_BOTTOM = (18, 26, 37)
ACCENT = (64, 156, 230)
ACCENT_LIGHT = (140, 205, 255)
TEXT = (236, 242, 248)
TEXT_DIM = (150, 168, 190)
SHADOW = (6, 10, 16)
OUTLINE = (9, 14, 21)

PRIMARY = ((96, 160, 228), (46, 98, 168))             # gradient top, bottom
PLAIN = ((86, 104, 128), (52, 66, 86))

TROUGH_TOP = (9, 13, 19)
TROUGH_BOTTOM = (20, 28, 39)

BAR_LEFT = (30, 118, 220)
BAR_RIGHT = (40, 200, 190)

POST_LIGHT = (232, 238, 245)
POST_MID = (178, 190, 205)
POST_DARK = (110, 124, 142)


# --------------------------------------------------------------------------
# A tiny raster canvas.

def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else int(v + 0.5)


def mix(a, b, t):
    """Linear blend of colours a and b, t in 0..1."""
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def shade(c, f):
    """f > 0 lightens towards white, f < 0 darkens towards black."""
    return mix(c, (255, 255, 255), f) if f >= 0 else mix(c, (0, 0, 0), -f)


class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0)):
        self.w, self.h = w, h
        self.px = [[tuple(fill) for _ in range(w)] for _ in range(h)]

    def get(self, x, y):
        return self.px[y][x]

    def put(self, x, y, c, a=1.0):
        if 0 <= x < self.w and 0 <= y < self.h and a > 0:
            if a >= 1:
                self.px[y][x] = tuple(c)
            else:
                self.px[y][x] = mix(self.px[y][x], c, a)

    def rect(self, x0, y0, x1, y1, c, a=1.0):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.put(x, y, c, a)

    def vgradient(self, x0, y0, x1, y1, top, bottom):
        span = max(1, y1 - y0)
        for y in range(y0, y1 + 1):
            c = mix(top, bottom, (y - y0) / span)
            for x in range(x0, x1 + 1):
                self.put(x, y, c)

    def rounded(self, x0, y0, x1, y1, r, colour_at, sub=4):
        """Fill a rounded rectangle (inclusive pixel bounds) with anti-aliased
        corners; colour_at(x, y) gives the colour of each pixel."""
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                cov = rounded_coverage(x - x0, y - y0, x1 - x0 + 1, y1 - y0 + 1, r, sub)
                if cov > 0:
                    self.put(x, y, colour_at(x, y), cov)

    def bmp(self):
        row_pad = (4 - (self.w * 3) % 4) % 4
        data = bytearray()
        for y in range(self.h - 1, -1, -1):               # bottom-up rows
            for x in range(self.w):
                r, g, b = self.px[y][x]
                data += bytes((clamp(b), clamp(g), clamp(r)))
            data += b"\0" * row_pad
        header_size = 14 + 40
        file_header = struct.pack("<2sIHHI", b"BM", header_size + len(data), 0, 0, header_size)
        info_header = struct.pack("<IiiHHIIiiII", 40, self.w, self.h, 1, 24, 0,
                                  len(data), 2835, 2835, 0, 0)
        return file_header + info_header + bytes(data)


def rounded_coverage(px, py, w, h, r, sub):
    """Fraction of pixel (px, py) inside a w x h box with corner radius r."""
    inside = 0
    for sy in range(sub):
        for sx in range(sub):
            x = px + (sx + 0.5) / sub
            y = py + (sy + 0.5) / sub
            cx = min(max(x, r), w - r)
            cy = min(max(y, r), h - r)
            if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                inside += 1
    return inside / (sub * sub)


# --------------------------------------------------------------------------
# Pixel font: 9 rows per glyph; rows 0-6 are cap height, the baseline sits
# under row 6, rows 7-8 hold descenders. Glyphs have their own widths.

FONT_SRC = {
    "A": [".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "B": ["####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."],
    "C": [".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."],
    "D": ["####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."],
    "E": ["#####", "#....", "#....", "####.", "#....", "#....", "#####"],
    "F": ["#####", "#....", "#....", "####.", "#....", "#....", "#...."],
    "G": [".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"],
    "H": ["#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"],
    "I": ["###", ".#.", ".#.", ".#.", ".#.", ".#.", "###"],
    "J": ["..###", "...#.", "...#.", "...#.", "#..#.", "#..#.", ".##.."],
    "K": ["#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"],
    "L": ["#....", "#....", "#....", "#....", "#....", "#....", "#####"],
    "M": ["#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"],
    "N": ["#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"],
    "O": [".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "P": ["####.", "#...#", "#...#", "####.", "#....", "#....", "#...."],
    "Q": [".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"],
    "R": ["####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"],
    "S": [".####", "#....", "#....", ".###.", "....#", "....#", "####."],
    "T": ["#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."],
    "U": ["#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."],
    "V": ["#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "W": ["#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."],
    "X": ["#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"],
    "Y": ["#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."],
    "Z": ["#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"],
    "a": ["....", "....", ".###.", "....#", ".####", "#...#", ".####"],
    "b": ["#....", "#....", "####.", "#...#", "#...#", "#...#", "####."],
    "c": ["....", "....", ".####", "#....", "#....", "#....", ".####"],
    "d": ["....#", "....#", ".####", "#...#", "#...#", "#...#", ".####"],
    "e": ["....", "....", ".###.", "#...#", "#####", "#....", ".###."],
    "f": ["..##", ".#..", "####", ".#..", ".#..", ".#..", ".#.."],
    "g": ["....", "....", ".####", "#...#", "#...#", "#...#", ".####", "....#", ".###."],
    "h": ["#....", "#....", "####.", "#...#", "#...#", "#...#", "#...#"],
    "i": ["#", ".", "#", "#", "#", "#", "#"],
    "j": ["..#", "...", "..#", "..#", "..#", "..#", "..#", "#.#", ".#."],
    "k": ["#...", "#...", "#..#", "#.#.", "##..", "#.#.", "#..#"],
    "l": ["#.", "#.", "#.", "#.", "#.", "#.", ".#"],
    "m": ["....", "....", "####.", "#.#.#", "#.#.#", "#.#.#", "#.#.#"],
    "n": ["....", "....", "####.", "#...#", "#...#", "#...#", "#...#"],
    "o": ["....", "....", ".###.", "#...#", "#...#", "#...#", ".###."],
    "p": ["....", "....", "####.", "#...#", "#...#", "#...#", "####.", "#....", "#...."],
    "q": ["....", "....", ".####", "#...#", "#...#", "#...#", ".####", "....#", "....#"],
    "r": ["....", "....", "#.##", "##..", "#...", "#...", "#..."],
    "s": ["....", "....", ".####", "#....", ".###.", "....#", "####."],
    "t": [".#..", ".#..", "####", ".#..", ".#..", ".#..", "..##"],
    "u": ["....", "....", "#...#", "#...#", "#...#", "#...#", ".####"],
    "v": ["....", "....", "#...#", "#...#", "#...#", ".#.#.", "..#.."],
    "w": ["....", "....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."],
    "x": ["....", "....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"],
    "y": ["....", "....", "#...#", "#...#", "#...#", "#...#", ".####", "....#", ".###."],
    "z": ["....", "....", "#####", "...#.", "..#..", ".#...", "#####"],
    "0": [".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."],
    "1": [".#.", "##.", ".#.", ".#.", ".#.", ".#.", "###"],
    "2": [".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"],
    "3": ["####.", "....#", "....#", ".###.", "....#", "....#", "####."],
    "4": ["...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."],
    "5": ["#####", "#....", "####.", "....#", "....#", "#...#", ".###."],
    "6": [".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."],
    "7": ["#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."],
    "8": [".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."],
    "9": [".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."],
    ".": [".", ".", ".", ".", ".", ".", "#"],
    ",": ["..", "..", "..", "..", "..", "..", ".#", "#."],
    ":": [".", ".", "#", ".", ".", ".", "#"],
    "-": ["....", "....", "....", "####", "....", "....", "...."],
    "/": ["....#", "....#", "...#.", "..#..", ".#...", "#....", "#...."],
    "(": [".#", "#.", "#.", "#.", "#.", "#.", ".#"],
    ")": ["#.", ".#", ".#", ".#", ".#", ".#", "#."],
    "'": ["#", "#", ".", ".", ".", ".", "."],
    " ": ["...", "...", "...", "...", "...", "...", "..."],
}


def glyph(ch):
    rows = FONT_SRC[ch]
    width = max(len(r) for r in rows)
    rows = [r.ljust(width, ".") for r in rows] + ["." * width] * (9 - len(rows))
    return width, rows


def text_width(s, scale, spacing=1):
    if not s:
        return 0
    return (sum(glyph(ch)[0] for ch in s) + spacing * (len(s) - 1)) * scale


def draw_text(cv, x, y, s, scale, colour, shadow=None, shadow_alpha=0.7, spacing=1,
              colour_at=None):
    """Draw s with its top (cap line) at y. colour_at(row 0..8) may override the
    colour per font row, for gradient lettering. The shadow falls one pixel
    down and to the right."""
    def paint(ox, oy, pick, alpha):
        cx = ox
        for ch in s:
            w, rows = glyph(ch)
            for ry, row in enumerate(rows):
                for rx, bit in enumerate(row):
                    if bit == "#":
                        c = pick(ry)
                        for dy in range(scale):
                            for dx in range(scale):
                                cv.put(cx + rx * scale + dx, oy + ry * scale + dy, c, alpha)
            cx += (w + spacing) * scale

    if shadow is not None:
        paint(x + 1, y + 1, lambda ry: shadow, shadow_alpha)
    paint(x, y, colour_at or (lambda ry: colour), 1.0)


# --------------------------------------------------------------------------
# Pieces of the artwork.

def background_colour(y):
    return mix(BG_TOP, BG_BOTTOM, y / (WIN_H - 1))


def draw_icon(cv, ox, oy):
    """The upd emblem, 32 x 32 with its top-left corner at (ox, oy): a blue
    rounded tile with a downward arrow landing in a tray."""
    top, bottom = (98, 178, 245), (34, 96, 180)
    cv.rounded(ox, oy, ox + 31, oy + 31, 7, lambda x, y: OUTLINE)
    cv.rounded(ox + 1, oy + 1, ox + 30, oy + 30, 6,
               lambda x, y: mix(top, bottom, (y - oy - 1) / 29))
    # glossy upper half
    for y in range(oy + 2, oy + 16):
        t = (y - oy - 2) / 13
        for x in range(ox + 2, ox + 30):
            cov = rounded_coverage(x - ox - 2, y - oy - 2, 28, 14, 5, 4)
            cv.put(x, y, (255, 255, 255), cov * (0.24 - 0.18 * t))
    white = (250, 252, 255)
    dark = (20, 52, 100)
    # arrow: shaft and head, with a soft shadow one pixel lower
    for (dx, dy, c, a) in ((0, 1, dark, 0.45), (0, 0, white, 1.0)):
        cv.rect(ox + 13 + dx, oy + 6 + dy, ox + 18 + dx, oy + 14 + dy, c, a)
        for i in range(7):
            cv.rect(ox + 9 + i + dx, oy + 15 + i + dy, ox + 22 - i + dx, oy + 15 + i + dy, c, a)
        # tray
        cv.rect(ox + 7 + dx, oy + 23 + dy, ox + 8 + dx, oy + 26 + dy, c, a)
        cv.rect(ox + 23 + dx, oy + 23 + dy, ox + 24 + dx, oy + 26 + dy, c, a)
        cv.rect(ox + 7 + dx, oy + 25 + dy, ox + 24 + dx, oy + 26 + dy, c, a)


def draw_button(cv, label, x0, y0, x1, y1, style):
    top, bottom = PRIMARY if style == "primary" else PLAIN
    h = y1 - y0
    # dark outline, then the face inset by one pixel
    cv.rounded(x0, y0, x1, y1, 6, lambda x, y: OUTLINE)
    cv.rounded(x0 + 1, y0 + 1, x1 - 1, y1 - 1, 5,
               lambda x, y: mix(top, bottom, (y - y0 - 1) / (h - 2)))
    # bevel: bright rim along the top, dark rim along the bottom
    for x in range(x0 + 5, x1 - 4):
        cv.put(x, y0 + 1, shade(top, 0.45))
        cv.put(x, y0 + 2, shade(top, 0.15))
        cv.put(x, y1 - 1, shade(bottom, -0.35))
    # soft gloss over the upper half
    for y in range(y0 + 3, y0 + h // 2 + 1):
        t = (y - y0 - 3) / (h // 2 - 2)
        for x in range(x0 + 2, x1 - 1):
            cv.put(x, y, (255, 255, 255), 0.10 * (1 - t))
    scale = 2
    tw = text_width(label, scale)
    tx = x0 + (x1 - x0 + 1 - tw) // 2
    ty = y0 + (y1 - y0 + 1 - 7 * scale) // 2
    draw_text(cv, tx, ty, label, scale, TEXT, shadow=shade(bottom, -0.6), shadow_alpha=0.8)


def draw_trough(cv):
    ix0, iy0 = BAR_X, BAR_Y
    ix1, iy1 = BAR_X + BAR_W - 1, BAR_Y + BAR_H - 1
    # etched surround: one pixel of shadow above/left, of light below/right
    cv.rect(ix0 - 2, iy0 - 2, ix1 + 2, iy0 - 2, shade(background_colour(iy0 - 2), -0.35))
    cv.rect(ix0 - 2, iy0 - 2, ix0 - 2, iy1 + 2, shade(background_colour(iy0), -0.35))
    cv.rect(ix0 - 2, iy1 + 2, ix1 + 2, iy1 + 2, shade(background_colour(iy1 + 2), 0.16))
    cv.rect(ix1 + 2, iy0 - 1, ix1 + 2, iy1 + 2, shade(background_colour(iy1), 0.16))
    # frame
    cv.rect(ix0 - 1, iy0 - 1, ix1 + 1, iy1 + 1, OUTLINE)
    # interior: dark groove with an inner shadow along the top edge
    cv.vgradient(ix0, iy0, ix1, iy1, TROUGH_TOP, TROUGH_BOTTOM)
    for i, a in enumerate((0.55, 0.30, 0.12)):
        cv.rect(ix0, iy0 + i, ix1, iy0 + i, (0, 0, 0), a)
    cv.rect(ix0, iy1, ix1, iy1, shade(TROUGH_BOTTOM, 0.08))


def make_background():
    cv = Canvas(WIN_W, WIN_H)
    for y in range(WIN_H):
        c = background_colour(y)
        for x in range(WIN_W):
            cv.px[y][x] = c

    # header band
    header_h = 58
    cv.vgradient(0, 0, WIN_W - 1, header_h - 1, HEADER_TOP, HEADER_BOTTOM)
    cv.rect(0, header_h, WIN_W - 1, header_h, ACCENT)
    cv.rect(0, header_h + 1, WIN_W - 1, header_h + 1, shade(background_colour(header_h + 1), -0.3))

    # emblem + product name + tag line, centred as a group
    title, tag = "upd", "Application updater"
    title_scale = 3
    gap = 10
    block_w = max(text_width(title, title_scale), text_width(tag, 1))
    group_w = ICON + gap + block_w
    gx = (WIN_W - group_w) // 2
    draw_icon(cv, gx, 13)
    tx = gx + ICON + gap
    draw_text(cv, tx, 10, title, title_scale, TEXT, shadow=SHADOW, shadow_alpha=0.9,
              colour_at=lambda ry: mix((255, 255, 255), ACCENT_LIGHT, min(1.0, ry / 8)))
    draw_text(cv, tx, 40, tag, 1, TEXT_DIM, shadow=SHADOW, shadow_alpha=0.6)

    for b in BUTTONS:
        draw_button(cv, *b)

    # the status line's band, where the program writes what the run is doing: a faint inset
    # panel, left free of any drawing of its own
    sx0, sy0, sx1, sy1 = STATUS_BAND
    cv.rounded(sx0 - 3, sy0 - 1, sx1 + 3, sy1, 4, lambda x, y: mix(cv.get(x, y), SHADOW, 0.35))

    draw_trough(cv)

    # thin light rim around the whole window
    rim = (58, 76, 100)
    cv.rect(0, 0, WIN_W - 1, 0, shade(rim, 0.1))
    cv.rect(0, 0, 0, WIN_H - 1, rim)
    cv.rect(WIN_W - 1, 0, WIN_W - 1, WIN_H - 1, rim)
    cv.rect(0, WIN_H - 1, WIN_W - 1, WIN_H - 1, shade(rim, -0.2))
    return cv


def make_bar():
    cv = Canvas(BAR_W, BAR_H)
    for y in range(BAR_H):
        v = y / (BAR_H - 1)
        # glossy vertical profile: bright band near the top, deeper below
        if v < 0.45:
            f = 0.42 - 0.5 * v
        else:
            f = -0.05 - 0.30 * (v - 0.45) / 0.55
        for x in range(BAR_W):
            base = mix(BAR_LEFT, BAR_RIGHT, x / (BAR_W - 1))
            c = shade(base, f)
            # faint diagonal stripes
            if ((x + y) // 8) % 2 == 0:
                c = shade(c, 0.07)
            cv.px[y][x] = c
    for x in range(BAR_W):
        cv.px[0][x] = shade(cv.px[0][x], 0.45)
        cv.px[BAR_H - 1][x] = shade(cv.px[BAR_H - 1][x], -0.35)
    return cv


def make_separators(bg):
    """Two small metal posts. Where a post is round at its ends, the pixels
    are copied from the background beneath, as nothing is transparent."""
    cv = Canvas(2 * SEP_W + 2, SEP_H, fill=(0, 0, 0))
    cols = (POST_DARK, POST_LIGHT, POST_MID, POST_MID, POST_DARK)
    for (wx, wy), fx in zip(SEP_POS, SEP_FILE_X):
        for y in range(SEP_H):
            for x in range(SEP_W):
                c = cols[x]
                # vertical sheen: lighter near the top
                c = shade(c, 0.12 * (1 - y / (SEP_H - 1)) - 0.06)
                if y in (0, SEP_H - 1) and x in (0, SEP_W - 1):
                    c = bg.get(wx + x, wy + y)              # rounded corner
                elif y in (0, SEP_H - 1):
                    c = shade(c, -0.25)
                elif x in (0, SEP_W - 1):
                    c = shade(c, -0.15)
                cv.px[y][fx + x] = c
    # columns 5-6 lie between the two posts and are never drawn
    for y in range(SEP_H):
        for x in range(SEP_W, SEP_FILE_X[1]):
            cv.px[y][x] = bg.get(0, 0)
    return cv


def make_icon():
    cv = Canvas(ICON, ICON, fill=HEADER_TOP)
    draw_icon(cv, 0, 0)
    return cv


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = argv[1] if len(argv) > 1 else os.path.join(here, os.pardir, "bin")
    os.makedirs(out, exist_ok=True)
    bg = make_background()
    images = {
        "bg.sys": bg,
        "bar.sys": make_bar(),
        "sep.sys": make_separators(bg),
        "vuzep.sys": make_icon(),
    }
    for name, cv in images.items():
        path = os.path.join(out, name)
        with open(path, "wb") as f:
            f.write(cv.bmp())
        print("%s: %d x %d" % (os.path.normpath(path), cv.w, cv.h))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
