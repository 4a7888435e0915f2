"""corvane-doc-crop, the program that straightens a photographed document, and the app's
`crop_document` command that runs it. The photographs are made with ImageMagick: a light page
with a dark square near its top-left corner, warped in perspective onto a dark textured table.
"""
import os
import shutil
import subprocess
import tempfile
import unittest

from drive_util import EXECUTABLE, Drive

HELPER = os.path.join(os.path.dirname(os.path.realpath(EXECUTABLE)), "corvane-doc-crop")
USAGE = b"usage: corvane-doc-crop <input> <output>\n"
# Where the page's corners land in the 1200 x 900 photograph: top-left, top-right, bottom-right,
# bottom-left.
CORNERS = [(300, 80), (880, 140), (840, 820), (260, 760)]


def magick(*argv):
    subprocess.run(["convert", *argv], check=True, capture_output=True, timeout=120)


def make_photo(folder):
    bg, page, photo = (os.path.join(folder, n) for n in ("bg.png", "page.png", "photo.jpg"))
    magick("-seed", "7", "-size", "1200x900", "plasma:gray20-gray5", "-blur", "0x1", bg)
    magick("-size", "600x800", "xc:#f4f1ea", "-fill", "black", "-draw", "rectangle 30,30 110,110",
           "-fill", "gray40", "-draw", "rectangle 60,200 540,215", "-draw", "rectangle 60,240 500,255", page)
    pairs = "  ".join(f"{sx},{sy} {dx},{dy}" for (sx, sy), (dx, dy) in
                      zip([(0, 0), (599, 0), (599, 799), (0, 799)], CORNERS))
    magick(bg, "(", page, "-alpha", "set", "-virtual-pixel", "transparent", "+distort", "Perspective", pairs, ")",
           "-background", "none", "-layers", "flatten", "-quality", "92", photo)
    return photo


def identify(fmt, path):
    return subprocess.run(["identify", "-format", fmt, path], check=True, capture_output=True, text=True,
                          timeout=60).stdout


def mean_brightness(path, crop):
    """Mean grey level (0-255) of the region "WxH+X+Y" of a picture."""
    out = subprocess.run(["convert", path, "-crop", crop, "+repage", "-colorspace", "gray", "-format",
                          "%[fx:255*mean]", "info:"], check=True, capture_output=True, text=True, timeout=60)
    return float(out.stdout)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class DocCropHelperTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fixtures = tempfile.mkdtemp(prefix="corvane-e2e-")
        cls.photo = make_photo(cls.fixtures)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixtures, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_helper(self, *args):
        return subprocess.run([HELPER, *args], capture_output=True, timeout=120, cwd=self.dir)

    def test_short_command_lines_print_the_usage_and_touch_nothing(self):
        for args in ((), ("only-one",)):
            done = self.run_helper(*args)
            self.assertEqual((done.returncode, done.stdout, done.stderr), (2, b"", USAGE), args)
            self.assertEqual(len(USAGE), 41)
        self.assertEqual(os.listdir(self.dir), [])

    def test_a_photographed_page_is_straightened(self):
        out = self.path("out.jpg")
        with open(out, "wb") as f:
            f.write(b"an earlier file")  # replaced
        done = self.run_helper(self.photo, out, "ignored", "--also-ignored")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"cropped\n", b""))
        self.assertEqual(identify("%m %Q", out), "JPEG 90")
        subprocess.run(["djpeg", "-outfile", os.devnull, out], check=True, timeout=60)  # decodes whole
        self.assertFalse(os.path.exists(out + ".part"))
        width, height = (int(v) for v in identify("%w %h", out).split())
        # About the size of the page in the photograph (583 x 681 between the corners).
        self.assertAlmostEqual(width, 583, delta=30)
        self.assertAlmostEqual(height, 681, delta=30)
        # The dark square lands in the top-left tenth; the other corners are paper.
        self.assertLess(mean_brightness(out, f"{width // 10}x{height // 10}+{width // 30}+{height // 30}"), 90)
        for x, y in ((width * 8 // 10, height // 30), (width // 30, height * 8 // 10), (width * 8 // 10, height * 8 // 10)):
            self.assertGreater(mean_brightness(out, f"{width // 10}x{height // 10}+{x}+{y}"), 200)
        # ImageMagick's own perspective warp through the true corners gives nearly the same picture.
        ref = self.path("ref.png")
        pairs = "  ".join(f"{sx},{sy} {dx},{dy}" for (sx, sy), (dx, dy) in
                          zip(CORNERS, [(0, 0), (width - 1, 0), (width - 1, height - 1), (0, height - 1)]))
        magick(self.photo, "-distort", "Perspective", pairs, "-crop", f"{width}x{height}+0+0", "+repage", ref)
        compared = subprocess.run(["compare", "-metric", "PSNR", out, ref, "null:"], capture_output=True, text=True,
                                  timeout=60)
        self.assertGreater(float(compared.stderr.split()[0]), 18.0, compared.stderr)

    def test_failed_steps_leave_a_copy_of_the_input(self):
        text = self.path("notes.txt")
        with open(text, "wb") as f:
            f.write(b"not a picture\x00\xff")
        uniform = self.path("uniform.png")
        magick("-size", "800x600", "xc:gray70", uniform)
        cases = [
            # what, input, output, line, what the output holds afterwards
            ("not an image", text, self.path("a.out"), b"no-image\n", read(text)),
            ("no page in it", uniform, self.path("b.out"), b"no-document\n", read(uniform)),
            ("no input at all", self.path("missing.jpg"), self.path("c.out"), b"no-image\n", None),
            ("an output folder that does not exist", self.photo, self.path("nowhere/d.jpg"), b"write-failed\n", None),
        ]
        with open(self.path("c.out"), "wb") as f:
            f.write(b"an earlier file goes, even when nothing replaces it")
        for what, src, dst, line, holds in cases:
            with self.subTest(what):
                done = self.run_helper(src, dst)
                self.assertEqual((done.returncode, done.stdout, done.stderr), (0, line, b""))
                if holds is None:
                    self.assertFalse(os.path.exists(dst))
                else:
                    self.assertEqual(read(dst), holds)
                self.assertFalse(os.path.exists(dst + ".part"))

    def test_the_input_and_folders_are_never_removed(self):
        photo = self.path("photo.jpg")
        shutil.copy(self.photo, photo)
        original = read(photo)
        os.symlink(photo, self.path("link.jpg"))
        for out in (photo, "./photo.jpg", self.path("link.jpg")):
            done = self.run_helper(photo, out)
            self.assertEqual((done.returncode, done.stdout), (2, b""), out)
            self.assertIn(b"same file", done.stderr)
            self.assertEqual(read(photo), original)
        # An output that is a folder: the JPEG cannot go there and the folder stays as it was.
        folder = self.path("folder")
        os.mkdir(folder)
        with open(os.path.join(folder, "keep.txt"), "w") as f:
            f.write("keep")
        done = self.run_helper(photo, folder)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"write-failed\n", b""))
        self.assertEqual(os.listdir(folder), ["keep.txt"])


class CropDocumentCommandTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="corvane-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.photo = make_photo(self.root)
        self.drive = Drive(self.root)
        self.drive.start()
        self.addCleanup(self.drive.stop)

    def test_the_photo_is_replaced_only_by_a_straightened_page(self):
        self.assertEqual(self.drive.call("crop_document", {"path": self.photo}), "cropped")
        width, height = (int(v) for v in identify("%w %h", self.photo).split())
        self.assertLess(width, 700)  # the page, no longer the 1200 x 900 photograph
        self.assertLess(height, 800)
        self.assertFalse(os.path.exists(self.photo + ".crop.tmp.jpg"))

        notes = os.path.join(self.root, "notes.txt")
        with open(notes, "w") as f:
            f.write("plain text")
        self.assertEqual(self.drive.call("crop_document", {"path": notes}), "no-image")
        self.assertEqual(read(notes), b"plain text")
        self.assertFalse(os.path.exists(notes + ".crop.tmp.jpg"))


if __name__ == "__main__":
    unittest.main()
