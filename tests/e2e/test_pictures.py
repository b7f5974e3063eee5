"""The picture file: hostile files end the run with the open-failure line, pictures
of other shapes and kinds load and show."""
import os
import struct
import subprocess
import tempfile
import unittest
import zlib

import harness
from test_failures import AFTER_PIPELINE, releases

OPEN_FAILED = b"ERROR: Couldn't open the image: texture.jpg\n"


def convert(*args):
    """A picture made by ImageMagick: convert(args..., "out.ext") -> bytes."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, args[-1])
        subprocess.run(["convert", *args[:-1], out], check=True, timeout=60)
        with open(out, "rb") as f:
            return f.read()


def png_chunks(data):
    pos, chunks = 8, []
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunks.append((kind, data[pos + 8:pos + 8 + length]))
        pos += 12 + length
    return chunks


def png_from_chunks(chunks):
    out = b"\x89PNG\r\n\x1a\n"
    for kind, body in chunks:
        out += struct.pack(">I", len(body)) + kind + body
        out += struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
    return out


def jpeg_claiming(data, width, height):
    """The JPEG with its frame header saying width x height."""
    start = data.index(b"\xff\xc0")
    patched = bytearray(data)
    patched[start + 5:start + 9] = struct.pack(">HH", height, width)
    return bytes(patched)


class PictureTest(harness.E2ETest):

    def run_with(self, picture, **kwargs):
        cwd = harness.workdir(files=("vorthane.vert.spv", "vorthane.frag.spv"),
                              extra={"texture.jpg": picture})
        return self.start(cwd=cwd, **kwargs)

    def test_hostile_pictures(self):
        with open(os.path.join(harness.BUILD, "texture.jpg"), "rb") as f:
            jpeg = f.read()
        small_png = convert("-size", "16x16", "xc:orange", "png:small.png")
        chunks = png_chunks(small_png)
        ihdr = chunks[0][1]
        bomb_png = png_from_chunks([(b"IHDR", struct.pack(">II", 30000, 30000) + ihdr[8:]),
                                    (b"IDAT", zlib.compress(b"\0" * 64)), (b"IEND", b"")])
        broken_crc = bytearray(small_png)
        broken_crc[-13] ^= 0xFF  # the checksum of the chunk before IEND
        cases = [
            ("an empty file", b""),
            ("a text file", b"not a picture at all\n"),
            ("a truncated JPEG", jpeg[:len(jpeg) // 2]),
            ("a JPEG claiming 65500x65500", jpeg_claiming(jpeg, 65500, 65500)),
            ("a PNG claiming 30000x30000", bomb_png),
            ("a PNG with a broken checksum", bytes(broken_crc)),
        ]
        for what, data in cases:
            with self.subTest(what):
                # Should one load after all, the window closes by itself.
                p = self.run_with(data, env={"VORTHANE_FRAMES": "4"})
                self.finish(p, 10, OPEN_FAILED)
                self.assertEqual(releases(p.trace()), AFTER_PIPELINE)
                self.assertIn("vorthane: datatypes:", p.stderr)

    def test_pictures_of_other_shapes_and_kinds(self):
        cases = [
            ("1x1 PNG", convert("-size", "1x1", "xc:red", "png:one.png")),
            ("1x1 JPEG", convert("-size", "1x1", "xc:red", "one.jpg")),
            ("grayscale JPEG", convert("-size", "64x64", "gradient:", "-colorspace", "Gray",
                                       "gray.jpg")),
            ("progressive JPEG", convert("-size", "64x48", "plasma:fractal", "-interlace",
                                         "Plane", "progressive.jpg")),
            ("PNG with alpha", convert("-size", "40x40", "xc:none", "-fill", "blue", "-draw",
                                       "circle 20,20 20,5", "png32:alpha.png")),
            ("non-square JPEG", convert("-size", "300x120", "xc:green", "wide.jpg")),
        ]
        for what, data in cases:
            with self.subTest(what):
                p = self.run_with(data, env={"VORTHANE_FRAMES": "4"})
                self.finish(p, 0)

    @unittest.skipIf(harness.SANITIZER_RUNTIME, "the sanitizer's allocator comes first")
    def test_the_pixel_buffer_not_allocated(self):
        picture = convert("-size", "4096x4096", "xc:white", "png:big.png")
        # The loader's own decode takes the first buffer of that size, the program's
        # the second.
        p = self.run_with(picture, env={
            "LD_PRELOAD": os.environ["VORTHANE_MALLOC_FAIL"],
            "VORTHANE_TEST_MALLOC_FAIL": "%d:2" % (4096 * 4096 * 4)})
        self.finish(p, 10, b"ERROR: Out of memory (can't allocate temp texture buffer).\n")
        trace = p.trace()
        self.assertEqual(sum(l.startswith("DisposeDTObject") for l in trace), 1)
        self.assertFalse(any(l.startswith("CreateTexture") for l in trace))


if __name__ == "__main__":
    unittest.main()
