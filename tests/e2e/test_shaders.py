"""The shader files: compile logs with -v, and every kind of bad module."""
import os
import re
import subprocess
import tempfile
import unittest

import harness
from test_failures import AFTER_BACKBUFFER, AFTER_PIPELINE, releases

SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "shaders")


def compile_glsl(source, stage):
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "shader." + stage)
        out = os.path.join(tmp, "shader.spv")
        with open(src, "w") as f:
            f.write(source)
        subprocess.run(["glslangValidator", "-V", "--target-env", "vulkan1.1", "-o", out, src],
                       check=True, capture_output=True, timeout=60)
        with open(out, "rb") as f:
            return f.read()


def vertex_source(extra_block_fields):
    with open(os.path.join(SOURCES, "vorthane.vert")) as f:
        source = f.read()
    return source.replace("    vec4 lightPos;\n", "    vec4 lightPos;\n" + extra_block_fields)


COMPUTE = """#version 450
layout(local_size_x = 1) in;
void main() {}
"""


class ShaderTest(harness.E2ETest):

    def test_verbose_prints_both_logs_and_quiet_prints_nothing(self):
        p = self.start(args=["-v"], env={"VORTHANE_FRAMES": "3"})
        code = p.wait()
        self.assertEqual(code, 0, p.stderr)
        out = p.stdout.decode()
        logs = re.findall(r"Log:\n(.*?)\n(?=Log:|$)", out, re.S)
        self.assertEqual(len(logs), 2, out)
        self.assertIn("vertex", logs[0])
        self.assertIn("144", logs[0])
        self.assertIn("fragment", logs[1])
        self.assertTrue(out.startswith("Log:\n") and out.endswith("\n"))
        self.assertEqual(p.validation_messages(), [])
        for args in ([], ["-x"], ["-vv"], ["--", "-v"]):
            with self.subTest(args=args):
                q = self.start(args=args, env={"VORTHANE_FRAMES": "3"})
                self.finish(q, 0, b"")

    def bad_vertex_module(self, data, name="vorthane.vert.spv"):
        files = [f for f in harness.RUN_FILES if f != name]
        extra = {} if data is None else {name: data}
        return self.start(cwd=harness.workdir(files=files, extra=extra))

    def test_bad_vertex_modules(self):
        with open(os.path.join(harness.BUILD, "vorthane.vert.spv"), "rb") as f:
            good = f.read()
        damaged = bytearray(good)
        damaged[40:60] = b"\xff" * 20
        cases = [
            ("missing", None),
            ("empty", b""),
            ("not a multiple of 4 bytes", good[:30]),
            ("text, not SPIR-V", b"this is not a shader module\n"),
            ("truncated", good[:len(good) // 2]),
            ("damaged", bytes(damaged)),
            ("a compute module", compile_glsl(COMPUTE, "comp")),
        ]
        for what, data in cases:
            with self.subTest(what):
                p = self.bad_vertex_module(data)
                code = p.wait()
                out = p.stdout.decode(errors="replace")
                self.assertEqual(code, 10, p.stderr)
                self.assertRegex(out, r"(?s)^Compiling vorthane\.vert\.spv failed \((\d+)\) with "
                                      r"error: [^\n]+\nLog:\nvorthane\.vert\.spv: .+\n$")
                self.assertNotRegex(out, r"failed \(0\)")
                # Whatever bytes the module holds, the log shows printable text only.
                self.assertTrue(all(32 <= b < 127 or b == 10 for b in p.stdout), out)
                self.assertEqual(p.validation_messages(), [])
                # The fragment module is never opened.
                self.assertFalse(any("vorthane.frag.spv" in l for l in p.trace()))
                self.assertEqual(releases(p.trace()), AFTER_BACKBUFFER)

    def test_started_from_a_folder_without_its_files(self):
        # The program's own line on stdout; stderr names the folder it looked in and the
        # launcher, once, however many of the files are missing.
        for files in ((), ("vorthane.vert.spv", "vorthane.frag.spv")):
            with self.subTest(present=files):
                cwd = harness.workdir(files=files)
                p = self.start(cwd=cwd)
                code = p.wait()
                self.assertEqual(code, 10, p.stderr)
                self.assertEqual(p.trace().count("Report RUN_FILE_MISSING"), 1)
                missing = "texture.jpg" if files else "vorthane.vert.spv"
                self.assertIn("vorthane: files: %s is not in %s, the folder the demo was started "
                              "in; start it with the vorthane launcher" % (missing, cwd), p.stderr)

    def test_a_directory_in_place_of_the_module_does_not_hang(self):
        cwd = harness.workdir(files=("vorthane.frag.spv", "texture.jpg"))
        os.mkdir(os.path.join(cwd, "vorthane.vert.spv"))
        p = self.start(cwd=cwd)
        self.assertEqual(p.wait(30), 10)
        self.assertTrue(p.stdout.startswith(b"Compiling vorthane.vert.spv failed ("))

    def test_data_block_of_the_wrong_size(self):
        for extra, size in (("", 144), ("    vec4 spare;\n", 160)):
            if size == 144:
                continue
            with self.subTest(size=size):
                p = self.bad_vertex_module(compile_glsl(vertex_source(extra), "vert"))
                message = ("ERROR: Expected the vertex shader's data size to be 144 bytes, but "
                           "it was %d instead. Did you update the shader without updating "
                           "VertexShaderData?" % size)
                self.finish(p, 10, message.encode())
                self.assertEqual(releases(p.trace()), AFTER_PIPELINE)
        source = vertex_source("").replace("    vec4 lightPos;\n", "")
        source = source.replace("normalize(lightPos.xyz)", "normalize(vec3(5.0, 5.0, 10.0))")
        p = self.bad_vertex_module(compile_glsl(source, "vert"))
        self.finish(p, 10, b"ERROR: Expected the vertex shader's data size to be 144 bytes, "
                           b"but it was 128 instead. Did you update the shader without "
                           b"updating VertexShaderData?")

    def test_two_fragment_modules_do_not_link(self):
        with open(os.path.join(harness.BUILD, "vorthane.frag.spv"), "rb") as f:
            frag = f.read()
        p = self.bad_vertex_module(frag)
        code = p.wait()
        self.assertEqual(code, 10)
        self.assertRegex(p.stdout.decode(),
                         r"^Creating the shader pipeline failed \(\d+\) with error: [^\n]+\n$")


if __name__ == "__main__":
    unittest.main()
