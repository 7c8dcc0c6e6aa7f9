"""Screenshots of the main window under Xvfb, in Client and Server mode, with
checks of the colours the window is made of: the logo bar of the mode, the
grey panel, the red lamp (no messenger client runs) and the status line's
green text on black. The pictures stay in the build folder (screenshots/).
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


def pixels(path):
    """Counts the pixels of each colour of a picture."""
    size = subprocess.run(["identify", "-format", "%w %h", path], stdout=subprocess.PIPE,
                          check=True, timeout=60).stdout.split()
    width, height = int(size[0]), int(size[1])
    raw = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], stdout=subprocess.PIPE,
                         check=True, timeout=60).stdout
    counts = {}
    for i in range(0, width * height * 3, 3):
        colour = (raw[i], raw[i + 1], raw[i + 2])
        counts[colour] = counts.get(colour, 0) + 1
    return counts


class Screenshots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = os.path.join(ARGS.build, "screenshots")
        env = dict(os.environ, BUILD_DIR=ARGS.build)
        subprocess.run([os.path.join(ARGS.source, "scripts", "screenshot"), cls.out], env=env,
                       check=True, timeout=900)

    def check(self, mode, bar, other_bar):
        counts = pixels(os.path.join(self.out, mode + ".png"))
        self.assertGreater(counts.get(bar, 0), 1500, "logo bar colour of %s mode" % mode)
        # The caption's icon holds a few pixels of both colours; a bar is thousands.
        self.assertLess(counts.get(other_bar, 0), 200, "the other mode's colour")
        self.assertGreater(counts.get(GREY, 0), 500, "panel grey")
        self.assertGreater(counts.get(RED, 0), 30, "red lamp")
        self.assertGreater(counts.get(GREEN, 0), 30, "status line text")
        self.assertGreater(counts.get(BLACK, 0), 1000, "black status line and indicators")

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
