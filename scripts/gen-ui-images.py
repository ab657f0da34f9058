#!/usr/bin/env python3
"""Draws Hux's images from the descriptions below at 1x (<name>.png) and 2x (<name>@2x.png).

Every shape is given in 1x pixels and drawn as a signed distance field, so the 2x file is drawn
at twice the resolution rather than scaled up. Only the standard library is used and the output
depends on nothing but this file, so running it again writes the same bytes.

    scripts/gen-ui-images.py            # rewrite the images under ui/
    scripts/gen-ui-images.py --check    # exit 1 when a file differs from what would be drawn
"""
import math
import os
import struct
import sys
import zlib

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

# ---- shapes: each is a function (x, y) -> signed distance in 1x pixels, negative inside ----


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def rrect(x0, y0, x1, y1, r=0.0):
    cx, cy, hx, hy = (x0 + x1) / 2, (y0 + y1) / 2, (x1 - x0) / 2 - r, (y1 - y0) / 2 - r

    def sdf(x, y):
        qx, qy = abs(x - cx) - hx, abs(y - cy) - hy
        return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r

    return sdf


def pill(x0, y0, x1, y1):
    return rrect(x0, y0, x1, y1, min(x1 - x0, y1 - y0) / 2)


def _segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def stroke(points, width):
    """A polyline with round caps and joins."""
    segments = list(zip(points, points[1:]))
    return lambda x, y: min(_segment_distance(x, y, *a, *b) for a, b in segments) - width / 2


def ring(cx, cy, r, width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - width / 2


def arc(cx, cy, r, width, start, sweep):
    """Part of a ring with flat ends: from `start` degrees clockwise from 12 o'clock over `sweep`."""
    inner, outer = r - width / 2, r + width / 2
    ends = []
    for a in (start, start + sweep):
        sx, sy = math.sin(math.radians(a)), -math.cos(math.radians(a))
        ends.append((cx + sx * inner, cy + sy * inner, cx + sx * outer, cy + sy * outer))

    def sdf(x, y):
        to_ends = min(_segment_distance(x, y, *e) for e in ends)
        angle = (math.degrees(math.atan2(x - cx, cy - y)) - start) % 360.0
        if angle <= sweep:
            return max(abs(math.hypot(x - cx, y - cy) - r) - width / 2, -to_ends)
        return to_ends

    return sdf


def union(*shapes):
    return lambda x, y: min(s(x, y) for s in shapes)


def intersect(*shapes):
    return lambda x, y: max(s(x, y) for s in shapes)


def subtract(shape, cut):
    return lambda x, y: max(shape(x, y), -cut(x, y))


# ---- drawing ----


class Canvas:
    def __init__(self, width, height, scale):
        self.w, self.h, self.scale = width * scale, height * scale, scale
        self.px = [[0.0, 0.0, 0.0, 0.0] for _ in range(self.w * self.h)]  # premultiplied

    def fill(self, shape, colour, alpha=255):
        """Paints `shape` in `colour` at `alpha` over what is there."""
        s = self.scale
        r, g, b = ((colour >> 16) & 255) / 255, ((colour >> 8) & 255) / 255, (colour & 255) / 255
        a = alpha / 255
        for py in range(self.h):
            y = (py + 0.5) / s
            row = py * self.w
            for px in range(self.w):
                # Distance in device pixels; half a pixel either side of the edge is blended.
                cover = 0.5 - shape((px + 0.5) / s, y) * s
                if cover <= 0.0:
                    continue
                k = a * min(cover, 1.0)
                p = self.px[row + px]
                p[0] = r * k + p[0] * (1 - k)
                p[1] = g * k + p[1] * (1 - k)
                p[2] = b * k + p[2] * (1 - k)
                p[3] = k + p[3] * (1 - k)

    def vertical_gradient(self, top, bottom):
        """Fills everything, `top` at the upper edge to `bottom` at the lower edge."""
        for py in range(self.h):
            t = (py + 0.5) / self.h
            rgb = [(((top >> sh) & 255) * (1 - t) + ((bottom >> sh) & 255) * t) / 255 for sh in (16, 8, 0)]
            for px in range(self.w):
                self.px[py * self.w + px] = rgb + [1.0]

    def png(self):
        rows = []
        for py in range(self.h):
            line = bytearray()
            for p in self.px[py * self.w:(py + 1) * self.w]:
                a = round(p[3] * 255)
                if a == 0:
                    line += b"\0\0\0\0"
                else:
                    line += bytes(min(255, round(c / p[3] * 255)) for c in p[:3]) + bytes([a])
            rows.append(bytes(line))
        return encode_png(self.w, self.h, rows)


def _filtered(line, prev, kind):
    out = bytearray([kind])
    for i, v in enumerate(line):
        left = line[i - 4] if i >= 4 else 0
        up = prev[i]
        corner = prev[i - 4] if i >= 4 else 0
        if kind == 1:
            v -= left
        elif kind == 2:
            v -= up
        elif kind == 3:
            v -= (left + up) // 2
        elif kind == 4:
            pa, pb, pc = abs(up - corner), abs(left - corner), abs(left + up - 2 * corner)
            v -= left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
        out.append(v & 255)
    return out


def encode_png(width, height, rows):
    """8-bit RGBA; each row takes the filter whose bytes sum smallest, then zlib at level 9."""
    data = bytearray()
    prev = bytes(len(rows[0]))
    for line in rows:
        candidates = [_filtered(line, prev, k) for k in range(5)]
        data += min(candidates, key=lambda c: sum(v if v < 128 else 256 - v for v in c[1:]))
        prev = line

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(data), 9)) + chunk(b"IEND", b""))


# ---- the images ----

GREEN, ORANGE, BLUE, WHITE = 0x15B655, 0xF46F16, 0x2894F1, 0xFFFFFF
LIGHT_GREY = 0xE6E6E6


def badge(size, colour, mark, margin=1):
    """A disc filling `size` less `margin` pixels each side with a white mark on it."""
    def draw(c):
        c.fill(circle(size / 2, size / 2, size / 2 - margin), colour)
        c.fill(mark, WHITE)
    return draw


def exclamation(cx, top, bottom, width, dot_y, dot_r, rounded=False):
    bar = pill(cx - width / 2, top, cx + width / 2, bottom) if rounded else rrect(
        cx - width / 2, top, cx + width / 2, bottom)
    return union(bar, circle(cx, dot_y, dot_r))


def progress(size, colour, width, sweep=252):
    """A ring in light grey with `colour` over `sweep` degrees clockwise from the top."""
    r = size / 2 - 1 - width / 2
    def draw(c):
        c.fill(arc(size / 2, size / 2, r, width, 0, sweep), colour)
        c.fill(arc(size / 2, size / 2, r, width, sweep, 360 - sweep), LIGHT_GREY)
    return draw


def pill_button(w, h, colour, alpha):
    return lambda c: c.fill(pill(0, 0, w, h), colour, alpha)


def avatar(ring_colour, face, person):
    """A ring round a disc with a head and shoulders cut off at the disc's edge."""
    def draw(c):
        c.fill(circle(36, 36, 35), ring_colour)
        c.fill(circle(36, 36, 32), face)
        body = intersect(rrect(17, 44.5, 55, 104.5, 12), circle(36, 36, 32))
        c.fill(union(circle(36, 28.5, 10.75), body), person)
    return draw


def letter_h(x0, y0, x1, y1, stem, bar_y0, bar_y1):
    return union(rrect(x0, y0, x0 + stem, y1), rrect(x1 - stem, y0, x1, y1), rrect(x0, bar_y0, x1, bar_y1))


def solid(shapes):
    def draw(c):
        for shape, colour in shapes:
            c.fill(shape, colour)
    return draw


def gradient(top, bottom):
    return lambda c: c.vertical_gradient(top, bottom)


# Small line icons of the left bar and the device window, in a given colour.
def copy_icon(colour):
    def frame(x0, y0, x1, y1):
        return subtract(rrect(x0, y0, x1, y1), rrect(x0 + 1, y0 + 1, x1 - 1, y1 - 1))
    return solid([(union(frame(2, 2, 11, 11), frame(6, 6, 15, 15)), colour)])


def list_icon(colour):
    return solid([(union(*(rrect(2, y, 12, y + 2) for y in (3, 7, 11))), colour)])


def grid_icon(colour):
    return solid([(union(*(rrect(x, y, x + 5, y + 5) for x in (0, 7) for y in (0, 7))), colour)])


def tool_icon(colour):
    return solid([(union(rrect(5, 2, 9, 4), rrect(2, 4, 12, 12)), colour)])


def info_icon(colour):
    return solid([(subtract(circle(8, 8, 7), union(rrect(7, 3, 9, 5), rrect(7, 6, 9, 12))), colour)])


def login_icon(colour):
    head = rrect(5, 2, 11, 9, 1.5)
    shoulders = rrect(2, 10, 14, 18, 4)
    return solid([(union(head, intersect(shoulders, rrect(0, 10, 16, 16))), colour)])


def key_icon(colour):
    bow = subtract(circle(5.5, 9.5, 3.5), rrect(4, 8, 7, 11))
    shaft = rrect(7, 8, 18, 11)
    bit = rrect(14, 11, 17, 14)
    return solid([(union(bow, shaft, bit), colour)])


def app_icon(c):
    c.fill(rrect(0, 0, 120, 120, 24), 0x1C9CF7)
    c.fill(rrect(36, 36, 84, 84), WHITE)


def empty_tools(c):
    """A closed toolbox in soft blue-grey: the tools page with no tool to show."""
    c.fill(subtract(rrect(44, 18, 76, 40, 7), rrect(51, 25, 69, 40, 2)), 0xC9D6E6)
    c.fill(rrect(14, 34, 106, 98, 10), 0xD8E3F0)
    c.fill(rrect(14, 56, 106, 62), 0xC9D6E6)
    c.fill(rrect(52, 50, 68, 68, 3), 0xA9BCD3)


def status_icon(c):
    c.fill(circle(22, 22, 20), 0x000000)
    c.fill(letter_h(14, 12, 30, 32, 4, 20, 24), WHITE)


def hux_icon(colour):
    def draw(c):
        c.fill(circle(48, 48, 44), colour)
        c.fill(letter_h(31, 27, 65, 69, 9, 44, 52), WHITE)
    return draw


COMPLIANCE = "ui/screens/compliance/resources/images/"
LEFTBAR = "ui/screens/leftbar/resources/images/"
BASE = "ui/screens/base/resources/images/"
MAIN = "ui/screens/main/resources/images/"


def _images():
    # A check mark and an exclamation mark for each disc size; the same marks serve every colour.
    check20 = stroke([(5.9, 9.9), (8.9, 12.7), (14.0, 6.9)], 1.5)
    bang20 = exclamation(10, 6, 11, 2, 13.5, 0.9)
    check18 = stroke([(5.6, 8.7), (8.6, 11.7), (12.7, 6.7)], 1.3)
    bang18 = exclamation(9, 5, 10, 2, 12, 1)
    check60 = stroke([(16.5, 29.8), (26.5, 39.5), (43.0, 20.5)], 5)
    bang60 = exclamation(30, 16, 34, 6, 41, 3)
    check200 = stroke([(56, 100), (89, 133), (143, 70)], 22)
    bang200 = exclamation(100, 51, 116, 20, 137.5, 11)
    check96 = stroke([(29, 49.5), (42, 62.5), (67, 35)], 9)
    bang96 = exclamation(48, 20, 61, 9, 70.5, 5, rounded=True)
    info96 = union(circle(48, 26.5, 4.5), pill(44, 38, 52, 74))
    return {
        # Compliance screen: state discs, progress rings, buttons and the backdrop.
        COMPLIANCE + "Testing1": (20, 20, badge(20, GREEN, check20)),
        COMPLIANCE + "Testing2": (20, 20, badge(20, ORANGE, bang20)),
        COMPLIANCE + "pointView_safe": (20, 20, badge(20, GREEN, bang20)),
        COMPLIANCE + "pointView_unsafe": (20, 20, badge(20, ORANGE, bang20)),
        COMPLIANCE + "sectionIcon_safe": (18, 18, badge(18, BLUE, check18)),
        COMPLIANCE + "sectionIcon_unsafe": (18, 18, badge(18, ORANGE, bang18)),
        COMPLIANCE + "gifCompleteTiny_safe": (60, 60, badge(60, GREEN, check60)),
        COMPLIANCE + "gifCompleteTiny_unsafe": (60, 60, badge(60, ORANGE, bang60)),
        COMPLIANCE + "completeImg_safe": (200, 200, badge(200, GREEN, check200)),
        COMPLIANCE + "completeImg_unsafe": (200, 200, badge(200, ORANGE, bang200)),
        COMPLIANCE + "tinyGif_safe": (60, 60, progress(60, GREEN, 6)),
        COMPLIANCE + "tinyGif_unsafe": (60, 60, progress(60, ORANGE, 6)),
        COMPLIANCE + "2倍安全状态栏gif": (200, 200, progress(200, GREEN, 18)),
        COMPLIANCE + "2倍危险状态栏gif": (200, 200, progress(200, ORANGE, 18)),
        COMPLIANCE + "statecycle100_safe": (240, 240, solid([(ring(120, 120, 114, 10), GREEN)])),
        COMPLIANCE + "statecycle100_unsafe": (240, 240, solid([(ring(120, 120, 114, 10), ORANGE)])),
        COMPLIANCE + "reCheck": (100, 30, pill_button(100, 30, ORANGE, 60)),
        COMPLIANCE + "reCheck_hover": (100, 30, pill_button(100, 30, ORANGE, 110)),
        COMPLIANCE + "reCheck_safe": (100, 30, pill_button(100, 30, GREEN, 60)),
        COMPLIANCE + "reCheck_safe_hover": (100, 30, pill_button(100, 30, GREEN, 110)),
        COMPLIANCE + "repairBtn": (80, 28, pill_button(80, 28, BLUE, 40)),
        COMPLIANCE + "repairBtn_hover": (80, 28, pill_button(80, 28, BLUE, 90)),
        COMPLIANCE + "长按钮-nomal": (200, 40, pill_button(200, 40, ORANGE, 255)),
        COMPLIANCE + "长按钮-hover": (200, 40, pill_button(200, 40, 0xD95F10, 255)),
        COMPLIANCE + "main_bg_safe": (756, 600, gradient(0xE8F8EE, 0xFFFFFF)),
        COMPLIANCE + "main_bg_unsafe": (756, 600, gradient(0xFDEEE4, 0xFFFFFF)),
        COMPLIANCE + "unlogin_tools": (120, 120, empty_tools),
        # Left bar and the device window.
        LEFTBAR + "leftBar_safe": (90, 290, gradient(0x1E6FD9, 0x0B3C8C)),
        LEFTBAR + "leftBar_unsafe": (90, 290, gradient(0xE04B50, 0x8C1E28)),
        LEFTBAR + "avatar_safe_normal": (72, 72, avatar(WHITE, 0x40AFFC, WHITE)),
        LEFTBAR + "avatar_safe_hover": (72, 72, avatar(0xCFEAFF, 0x1C9CF7, WHITE)),
        LEFTBAR + "avatar_unsafe_normal": (72, 72, avatar(WHITE, 0xFF5C61, WHITE)),
        LEFTBAR + "avatar_unsafe_hover": (72, 72, avatar(0xFFD6D8, 0xE03C41, WHITE)),
        LEFTBAR + "copyBtn_normal": (17, 17, copy_icon(0xAAAAAA)),
        LEFTBAR + "copyBtn_hover": (17, 17, copy_icon(0x1C9CF7)),
        LEFTBAR + "detail_safe-nomal": (14, 14, list_icon(LIGHT_GREY)),
        LEFTBAR + "detail_safe-hover": (14, 14, list_icon(0x40AFFC)),
        LEFTBAR + "detail_unsafe-hover": (14, 14, list_icon(0xFF5C61)),
        LEFTBAR + "icon-all-normal": (14, 14, grid_icon(LIGHT_GREY)),
        LEFTBAR + "icon-all-highlight": (14, 14, grid_icon(WHITE)),
        LEFTBAR + "icon-tool-normal": (14, 14, tool_icon(LIGHT_GREY)),
        LEFTBAR + "icon-tool-highlight": (14, 14, tool_icon(WHITE)),
        LEFTBAR + "icon_info_normal": (16, 16, info_icon(0x999999)),
        LEFTBAR + "icon_info_hove": (16, 16, info_icon(0x1C9CF7)),
        LEFTBAR + "icon_login_normal": (16, 16, login_icon(0x999999)),
        LEFTBAR + "icon_login_hover": (16, 16, login_icon(0x1C9CF7)),
        LEFTBAR + "icon_otp": (20, 20, key_icon(0x999999)),
        # Message box marks.
        BASE + "msg_box_ok": (96, 96, badge(96, 0x2EB872, check96, margin=4)),
        BASE + "msg_box_info": (96, 96, badge(96, 0x1C9CF7, info96, margin=4)),
        BASE + "msg_box_warnning": (96, 96, badge(96, 0xF56C4C, bang96, margin=4)),
        # App marks.
        MAIN + "Hux-icon": (96, 96, hux_icon(0x0070FF)),
        MAIN + "Hux-gray": (96, 96, hux_icon(0xA9A9A9)),
        "ui/screens/tools/resources/images/AppIcon": (120, 120, app_icon),
        "ui/app/resources/images/Hux_status_icon": (44, 44, status_icon),
    }


IMAGES = _images()


def render(name, scale):
    width, height, draw = IMAGES[name]
    canvas = Canvas(width, height, scale)
    draw(canvas)
    return canvas.png()


def main(argv):
    check = "--check" in argv
    stale = []
    for name in sorted(IMAGES):
        for scale, suffix in ((1, ".png"), (2, "@2x.png")):
            path = os.path.join(ROOT, name + suffix)
            data = render(name, scale)
            old = open(path, "rb").read() if os.path.exists(path) else None
            if old == data:
                continue
            if check:
                stale.append(path)
            else:
                with open(path, "wb") as f:
                    f.write(data)
    for path in stale:
        print("out of date:", os.path.relpath(path, ROOT))
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
