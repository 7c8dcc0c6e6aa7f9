"""Screenshots of the main window under Xvfb, in Client and Server mode, with
checks of the colours the window is made of: the logo bar of the mode, the
grey panel, the red lamp (no messenger client runs) and the status line's
green text on black; and the caption's close button, which must show its
symbol and not a letter. The pictures stay in the build folder (screenshots/).
Standard library only; ImageMagick reads the pictures.
"""

import argparse
import os
import subprocess
import sys
import unittest

ARGS = None

ORANGE = (253, 140, 2)
YELLOW = (255, 255, 0)
GREY = (100, 100, 100)
RED = (255, 0, 0)
GREEN = (0, 255, 0)
BLACK = (0, 0, 0)


def load(path):
    """A picture as rows of (r, g, b)."""
    size = subprocess.run(["identify", "-format", "%w %h", path], stdout=subprocess.PIPE,
                          check=True, timeout=60).stdout.split()
    width, height = int(size[0]), int(size[1])
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], stdout=subprocess.PIPE,
                         check=True, timeout=60).stdout
    return [[tuple(raw[(y * width + x) * 3:(y * width + x) * 3 + 3]) for x in range(width)]
            for y in range(height)]


def pixels(rows):
    """Counts the pixels of each colour of a picture."""
    counts = {}
    for row in rows:
        for colour in row:
            counts[colour] = counts.get(colour, 0) + 1
    return counts


def close_glyph(rows):
    """The dark pixels (x, y) drawn on the caption's close button, the
    rightmost button of the caption bar, relative to the button's face."""
    # The caption bar's colour fills most of the picture's top rows.
    band = rows[:max(len(rows) // 4, 1)]
    caption = max(pixels(band).items(), key=lambda item: item[1])[0]
    width = len(rows[0])
    bar = [y for y in range(len(rows) // 2) if rows[y].count(caption) > width // 2]
    if not bar:
        raise AssertionError("no caption bar")
    row = rows[(bar[0] + bar[-1]) // 2]
    # From the right: the window frame, the caption colour, then the button.
    x = width - 1
    while x > 0 and row[x] != caption:
        x -= 1
    while x > 0 and row[x] == caption:
        x -= 1
    right = x
    while x > 0 and row[x] != caption:
        x -= 1
    left = x + 1
    middle = (left + right) // 2
    top = (bar[0] + bar[-1]) // 2
    while top > 0 and rows[top - 1][middle] != caption:
        top -= 1
    bottom = top
    while bottom + 1 < len(rows) and rows[bottom + 1][middle] != caption:
        bottom += 1
    # The button's raised edge, 2 pixels wide, is dark at the bottom and right.
    return {(px - left, py - top)
            for py in range(top + 2, bottom - 1) for px in range(left + 2, right - 1)
            if sum(rows[py][px]) < 3 * 128}


def x_shape(ink):
    """What makes the dark pixels an X: ink in the four corners and the centre
    of their bounds, none midway along the top and left edges (an 'r' leaves
    the bottom right empty and fills the left edge)."""
    if not ink:
        return {"ink": False}
    x0, x1 = min(x for x, _ in ink), max(x for x, _ in ink)
    y0, y1 = min(y for _, y in ink), max(y for _, y in ink)

    def near(x, y):
        return any((x + dx, y + dy) in ink for dx in (-1, 0, 1) for dy in (-1, 0, 1))

    return {"corners": all(near(x, y) for x in (x0, x1) for y in (y0, y1)),
            "centre": near((x0 + x1) // 2, (y0 + y1) // 2),
            "top middle empty": ((x0 + x1) // 2, y0) not in ink,
            "left middle empty": (x0, (y0 + y1) // 2) not in ink}


class Screenshots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = os.path.join(ARGS.build, "screenshots")
        env = dict(os.environ, BUILD_DIR=ARGS.build)
        subprocess.run([os.path.join(ARGS.source, "scripts", "screenshot"), cls.out], env=env,
                       check=True, timeout=900)

    def check(self, mode, bar, other_bar):
        rows = load(os.path.join(self.out, mode + ".png"))
        counts = pixels(rows)
        self.assertGreater(counts.get(bar, 0), 1500, "logo bar colour of %s mode" % mode)
        # The caption's icon holds a few pixels of both colours; a bar is thousands.
        self.assertLess(counts.get(other_bar, 0), 200, "the other mode's colour")
        self.assertGreater(counts.get(GREY, 0), 500, "panel grey")
        self.assertGreater(counts.get(RED, 0), 30, "red lamp")
        self.assertGreater(counts.get(GREEN, 0), 30, "status line text")
        self.assertGreater(counts.get(BLACK, 0), 1000, "black status line and indicators")
        # The caption buttons are glyphs of the symbol font Marlett; where the
        # font is missing, another face draws them as the letters '0', '1' and
        # 'r'.
        shape = x_shape(close_glyph(rows))
        self.assertTrue(all(shape.values()), "the close button shows no X: %s" % shape)

    def test_client_mode(self):
        self.check("client", ORANGE, YELLOW)

    def test_server_mode(self):
        self.check("server", YELLOW, ORANGE)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.build = os.path.abspath(ARGS.build)
    ARGS.source = os.path.abspath(ARGS.source)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
