#!/usr/bin/env python3
"""Draws the classic GUI's skin images, logo and icon into src/web/files/classic/.

Only the standard library is used (zlib and struct write the PNG and ICO files), so the images can be
drawn again on any machine: python3 tools/webskin/draw_skin.py [output folder]

The look is deliberately plain: dark blue-grey panels that match the page background #102030, white
text on dark widgets, a green lamp for switches that are on. Sizes follow what the style sheet and the
widget markup expect: 40 px high switch and button pieces, 28 px slider strips, 21 px page-tree rows,
a 222 x 80 widget box (column width 224 less the inset of 2).
"""

import math
import os
import struct
import sys
import zlib


# --- writing files --------------------------------------------------------------------------------

def png_bytes(width, height, pixels):
    """pixels: list of rows, each a list of (r, g, b, a) tuples with components 0..255."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)  # filter type "none"
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def ico_bytes(width, height, png):
    """An icon file holding one PNG image (every current browser reads PNG-compressed icon entries)."""
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
    return directory + entry + png


def transparent_gif():
    """A 1 x 1 GIF whose single pixel is transparent (the spacer image)."""
    return (b"GIF89a" + struct.pack("<HH", 1, 1) + bytes((0x80, 0, 0))  # global table of 2 colours
            + bytes((0, 0, 0, 255, 255, 255))
            + bytes((0x21, 0xF9, 4, 1, 0, 0, 0, 0))  # graphic control: colour 0 is transparent
            + bytes((0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0))  # image descriptor
            + bytes((2, 2, 0x44, 0x01, 0)) + b";")


# --- drawing helpers ------------------------------------------------------------------------------

def hex_colour(text, alpha=255):
    text = text.lstrip("#")
    return (int(text[0:2], 16), int(text[2:4], 16), int(text[4:6], 16), alpha)


def mix(c1, c2, t):
    return tuple(int(round(a + (b - a) * t)) for a, b in zip(c1, c2))


def over(dst, src):
    """Source-over compositing of two straight-alpha colours."""
    sa = src[3] / 255.0
    da = dst[3] / 255.0
    out_a = sa + da * (1 - sa)
    if out_a <= 0:
        return (0, 0, 0, 0)
    rgb = [(s * sa + d * da * (1 - sa)) / out_a for s, d in zip(src[:3], dst[:3])]
    return tuple(int(round(v)) for v in rgb) + (int(round(out_a * 255)),)


def canvas(width, height, fill=(0, 0, 0, 0)):
    return [[fill for _ in range(width)] for _ in range(height)]


def paint(img, shape, colour_at, samples=4):
    """Paints a shape given as inside(x, y) with anti-aliased edges; colour_at(x, y) gives the colour."""
    height = len(img)
    width = len(img[0])
    step = 1.0 / samples
    for y in range(height):
        for x in range(width):
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    if shape(x + (sx + 0.5) * step, y + (sy + 0.5) * step):
                        hits += 1
            if hits:
                c = colour_at(x + 0.5, y + 0.5)
                coverage = hits / float(samples * samples)
                img[y][x] = over(img[y][x], c[:3] + (int(round(c[3] * coverage)),))


def rounded_rect(x0, y0, x1, y1, radius):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + radius), x1 - radius)
        cy = min(max(y, y0 + radius), y1 - radius)
        return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_in, r_out, start_deg, end_deg):
    def inside(x, y):
        d2 = (x - cx) ** 2 + (y - cy) ** 2
        if d2 < r_in * r_in or d2 > r_out * r_out:
            return False
        angle = math.degrees(math.atan2(cy - y, x - cx))
        return start_deg <= angle <= end_deg
    return inside


def solid(colour):
    return lambda x, y: colour


def vertical(top, bottom, y0, y1):
    return lambda x, y: mix(top, bottom, min(max((y - y0) / float(max(y1 - y0, 1)), 0.0), 1.0))


def framed_box(width, height, radius, fill_top, fill_bottom, border):
    img = canvas(width, height)
    paint(img, rounded_rect(0, 0, width, height, radius), solid(border))
    paint(img, rounded_rect(1, 1, width - 1, height - 1, max(radius - 1, 0)),
          vertical(fill_top, fill_bottom, 1, height - 1))
    return img


# --- the skin -------------------------------------------------------------------------------------

PANEL_TOP = hex_colour("2C3F54")
PANEL_BOTTOM = hex_colour("223246")
PANEL_BORDER = hex_colour("45607C")

TRACK = hex_colour("0E1A26")
TRACK_BORDER = hex_colour("4A6078")
TRACK_DISABLED = hex_colour("18222C")
TRACK_BORDER_DISABLED = hex_colour("303C48")

LAMP = {
    "on": (hex_colour("5BE38A"), hex_colour("1F9A4C")),
    "off": (hex_colour("56626E"), hex_colour("2E3842")),
    "on-disabled": (hex_colour("3E7452"), hex_colour("2A4E38")),
    "off-disabled": (hex_colour("3A424A"), hex_colour("262C32")),
}


def three_pieces(img, left_width, right_from):
    """Cuts a drawn bar into its left cap, an 8 px middle that the page stretches, and its right end."""
    middle_column = (left_width + right_from) // 2
    left = [row[0:left_width] for row in img]
    middle = [[row[middle_column] for _ in range(8)] for row in img]
    right = [row[right_from:] for row in img]
    return left, middle, right


def switch_pieces(state):
    """The left cap (4 wide), the stretched middle (8 wide) and the right end with the lamp (31 wide)."""
    disabled = state.endswith("-disabled")
    fill = TRACK_DISABLED if disabled else TRACK
    border = TRACK_BORDER_DISABLED if disabled else TRACK_BORDER
    top, bottom = 8, 32
    # The track is one rounded bar 43 px wide cut into three pieces: 4 + 8 + 31.
    track = canvas(43, 40)
    paint(track, rounded_rect(0, top, 43, bottom, 4), solid(border))
    paint(track, rounded_rect(1, top + 1, 42, bottom - 1, 3), solid(fill))
    light, dark = LAMP[state]
    paint(track, circle(29.5, 20, 8.5), solid(border))
    paint(track, circle(29.5, 20, 7.5), lambda x, y: mix(light, dark, min(max((y - 13) / 14.0, 0.0), 1.0)))
    return three_pieces(track, 4, 12)


def button_pieces(disabled):
    """The left cap, stretched middle and right cap of a push button (4, 8 and 4 px wide, 40 high)."""
    if disabled:
        top, bottom, border = hex_colour("323E4C"), hex_colour("28323E"), hex_colour("3C4856")
    else:
        top, bottom, border = hex_colour("62798F"), hex_colour("3B4F65"), hex_colour("8098B0")
    body = canvas(16, 40)
    paint(body, rounded_rect(0, 6, 16, 34, 4), solid(border))
    paint(body, rounded_rect(1, 7, 15, 33, 3), vertical(top, bottom, 7, 33))
    return three_pieces(body, 4, 12)


def slider_strip(fill_top, fill_bottom, border):
    img = canvas(64, 28)
    paint(img, lambda x, y: True, solid(border))
    paint(img, lambda x, y: 1 <= y <= 27 and 1 <= x <= 63, vertical(fill_top, fill_bottom, 1, 27))
    return img


def page_row(selected):
    if selected:
        top, bottom, line = hex_colour("DCE6F0"), hex_colour("AFC2D6"), hex_colour("8FA6BE")
    else:
        top, bottom, line = hex_colour("23384C"), hex_colour("1A2C3E"), hex_colour("102030")
    img = canvas(4, 21)
    paint(img, lambda x, y: True, vertical(top, bottom, 0, 20))
    paint(img, lambda x, y: y >= 20, solid(line))
    return img


def logo(width, height):
    """Our own mark: a mast with three arcs of a broadcast signal over a base line; no text."""
    img = canvas(width, height)
    blue = hex_colour("6FA3D8")
    pale = hex_colour("B8D2EC")
    cx, cy = width / 2.0, height * 0.62
    for i, r in enumerate((0.16, 0.30, 0.44)):
        r_out = r * height
        colour = mix(pale, blue, i / 2.0)
        paint(img, ring(cx, cy, r_out - 0.045 * height, r_out, 35, 145), solid(colour))
    paint(img, circle(cx, cy, 0.06 * height), solid(pale))
    mast = lambda x, y: abs(x - cx) <= (0.03 * height) * (1 + (y - cy) / (0.3 * height)) and cy <= y <= height * 0.92
    paint(img, mast, solid(blue))
    paint(img, rounded_rect(cx - 0.32 * height, height * 0.90, cx + 0.32 * height, height * 0.95, 0.02 * height),
          solid(blue))
    return img


def placeholder_logo():
    img = framed_box(200, 80, 12, hex_colour("E4E8EC"), hex_colour("C8CED6"), hex_colour("9AA4B0"))
    for i, colour in enumerate(("D05A5A", "E0B040", "5AAE6A", "5A8AD0")):
        paint(img, circle(55 + i * 30, 40, 10), solid(hex_colour(colour)))
    return img


def write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def write_png(folder, name, img):
    write(folder, name, png_bytes(len(img[0]), len(img), img))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "src", "web", "files", "classic")
    folder = os.path.normpath(sys.argv[1] if len(sys.argv) > 1 else default)
    os.makedirs(folder, exist_ok=True)

    write_png(folder, "web__bg_container.png", canvas(50, 50, hex_colour("1B2B3C")))
    write_png(folder, "web__bg_containerHeader.png", [[c for _ in range(18)] for c in (
        vertical(hex_colour("D2DCE6"), hex_colour("9CAEC0"), 0, 18)(0, y) for y in range(19))])
    write_png(folder, "web__bg_small.png", canvas(2, 2, hex_colour("102030")))
    write(folder, "web__s.gif", transparent_gif())

    write_png(folder, "web__sliderback.png", slider_strip(hex_colour("0C1722"), hex_colour("16222E"), TRACK_BORDER))
    write_png(folder, "web__sliderback-disabled.png",
              slider_strip(TRACK_DISABLED, TRACK_DISABLED, TRACK_BORDER_DISABLED))
    write_png(folder, "web__sliderbar.png", slider_strip(hex_colour("4A8ACC"), hex_colour("2B5E94"), hex_colour("6AA6E0")))
    write_png(folder, "web__sliderbar-disabled.png",
              slider_strip(hex_colour("4A5866"), hex_colour("3A4654"), hex_colour("56646F")))

    for state in ("off", "off-disabled", "on", "on-disabled"):
        lamp_border = hex_colour("3E8A5A") if state == "on" else PANEL_BORDER
        write_png(folder, "web__widget_%s.png" % state, framed_box(222, 80, 6, PANEL_TOP, PANEL_BOTTOM, lamp_border))
        left, middle, right = switch_pieces(state)
        write_png(folder, "web__widget_%s_L.png" % state, left)
        write_png(folder, "web__widget_%s_M.png" % state, middle)
        write_png(folder, "web__widget_%s_R.png" % state, right)
    write_png(folder, "web__widget_panel2.png", framed_box(222, 80, 6, PANEL_TOP, PANEL_BOTTOM, PANEL_BORDER))

    write_png(folder, "web__subselection_headerselected.png", page_row(True))
    write_png(folder, "web__subselection_headernotselected.png", page_row(False))

    for suffix, disabled in (("", False), ("-disabled", True)):
        left, middle, right = button_pieces(disabled)
        write_png(folder, "web__button%s_L.png" % suffix, left)
        write_png(folder, "web__button%s_M.png" % suffix, middle)
        write_png(folder, "web__button%s_R.png" % suffix, right)

    write_png(folder, "tonquell.png", logo(320, 200))
    write_png(folder, "Zenfa-The-Qurel-Color-Logo.png", placeholder_logo())
    icon = canvas(16, 16)
    paint(icon, rounded_rect(0, 0, 16, 16, 3), solid(hex_colour("102030")))
    small = logo(16, 16)
    for y in range(16):
        for x in range(16):
            icon[y][x] = over(icon[y][x], small[y][x])
    write(folder, "favicon.ico", ico_bytes(16, 16, png_bytes(16, 16, icon)))


if __name__ == "__main__":
    main()
