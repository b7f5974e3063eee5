"""The installed demo: `cmake --install` into a temporary prefix, started through its
launcher and through its desktop entry; the Debian package; the manual page."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import time
import unittest

import harness

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VERT, FRAG, PICTURE = harness.RUN_FILES
FRAMES = 3
ICON_SIZES = (48, 64, 256)


def project_version():
    """The release that CMakeLists.txt's project() names."""
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"^project\(Vorthane VERSION (\S+)", f.read(), re.M).group(1)


def platform_settings():
    """Every environment variable the platform reads by name."""
    names = set()
    for folder, _, files in os.walk(os.path.join(SOURCE, "platform")):
        for name in files:
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                names.update(re.findall(r'"((?:VORTHANE|SDL|VK)_[A-Z_]+|XCOMPOSEFILE)"', f.read()))
    return sorted(names)


def run_quietly(*command, **kwargs):
    """Runs a tool; its output is shown only when it fails."""
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(command), result.returncode,
                                                         result.stdout, result.stderr))
    return result.stdout


def environment(display, **extra):
    """The e2e tests' usual settings; the trace is a relative name, so it lands in the
    folder the program runs in."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VORTHANE_FAULTS", "VORTHANE_FRAMES")}
    if display:
        env["DISPLAY"] = display
    env.update(VORTHANE_TRACE="trace.txt", VORTHANE_VALIDATION="1", **extra)
    return env


def run(command, cwd, env):
    """One whole run, bounded and checked for what it left behind (harness.run):
    (exit code, stdout bytes, stderr text)."""
    result = harness.run(command, cwd, env, display=env.get("DISPLAY"),
                         trace_path=os.path.join(cwd, "trace.txt"))
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def copies(folder):
    """Copies into the window recorded by the trace of a run in `folder`."""
    with open(os.path.join(folder, "trace.txt"), encoding="utf-8", errors="replace") as f:
        return sum(1 for line in f if line.startswith("BltBitMapRastPort"))


def mean_colour(path):
    """A picture's mean colour, averaged by ImageMagick's box scaling."""
    rgb = subprocess.run(["convert", path, "-scale", "1x1!", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True, timeout=30).stdout
    return tuple(rgb[:3])


class Installed(harness.TimeLimitedTest):
    """One installation, into a temporary prefix, for every test here."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vorthane-install-")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        run_quietly("cmake", "--install", harness.BUILD, "--prefix", cls.prefix)
        cls.launcher = os.path.join(cls.prefix, "bin", "vorthane")
        cls.data = os.path.join(cls.prefix, "share", "vorthane")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def folder(self, files=(), extra=None):
        """A new folder holding the named run-time files from the build, and `extra`
        files {name: bytes}."""
        path = tempfile.mkdtemp(dir=self.tmp)
        for name in files:
            shutil.copy(os.path.join(harness.BUILD, name), path)
        for name, data in (extra or {}).items():
            with open(os.path.join(path, name), "wb") as f:
                f.write(data)
        return path

    def clear_traces(self, *folders):
        """Removes the traces that runs left in the installed data folders."""
        for folder in (self.data,) + folders:
            trace = os.path.join(folder, "trace.txt")
            if os.path.exists(trace):
                os.unlink(trace)

    def test_layout(self):
        expected = ["bin/vorthane", "libexec/vorthane/vorthane", "share/vorthane/" + VERT,
                    "share/vorthane/" + FRAG, "share/vorthane/" + PICTURE,
                    "share/applications/vorthane.desktop",
                    "share/man/man6/vorthane.6.gz", "share/doc/vorthane/copyright",
                    "share/doc/vorthane/changelog.gz"] + [
                    "share/icons/hicolor/%dx%d/apps/vorthane.png" % (size, size)
                    for size in ICON_SIZES]
        found = sorted(os.path.relpath(os.path.join(d, f), self.prefix)
                       for d, _, names in os.walk(self.prefix) for f in names)
        self.assertEqual(found, sorted(expected))
        for program in ("bin/vorthane", "libexec/vorthane/vorthane"):
            self.assertTrue(os.access(os.path.join(self.prefix, program), os.X_OK), program)
        with open(self.launcher, encoding="utf-8") as f:
            self.assertNotIn(self.prefix, f.read(), "the launcher names its prefix")

    def test_launcher_starts_where_the_files_are(self):
        """The run's trace shows the folder it ran in and that it drew its frames."""
        links = self.folder()
        os.symlink(self.launcher, os.path.join(links, "vorthane"))
        moved = os.path.join(self.tmp, "moved")
        shutil.copytree(self.prefix, moved, symlinks=True)
        moved_data = os.path.join(moved, "share", "vorthane")
        cases = [
            # (name, launcher, files in the current folder, where it should run)
            ("an empty folder", self.launcher, (), self.data),
            ("a folder with all three files", self.launcher, harness.RUN_FILES, None),
            ("a folder without the picture", self.launcher, (VERT, FRAG), self.data),
            ("a folder with the picture only", self.launcher, (PICTURE,), self.data),
            ("a link to the launcher", os.path.join(links, "vorthane"), (), self.data),
            ("a moved prefix", os.path.join(moved, "bin", "vorthane"), (), moved_data),
        ]
        with harness.Xvfb() as x:
            for name, launcher, files, where in cases:
                with self.subTest(name):
                    cwd = self.folder(files)
                    where = where or cwd
                    try:
                        code, out, err = run([launcher], cwd,
                                             environment(x.display, VORTHANE_FRAMES=str(FRAMES)))
                        self.assertEqual((code, out), (0, b""), err)
                        self.assertIn("vorthane: validation: 0 messages", err)
                        self.assertEqual(copies(where), FRAMES)
                        if where != cwd:
                            self.assertFalse(os.path.exists(os.path.join(cwd, "trace.txt")))
                    finally:
                        self.clear_traces(moved_data)

    def test_launcher_passes_arguments_and_exit_code_unchanged(self):
        """Each run through the launcher ends as the program started directly does."""
        broken = {PICTURE: b"\xff\xd8\xff not a picture"}
        cases = [
            # (name, arguments, display, files in the current folder, extra files, exit code)
            ("-v prints the logs", ["-v"], True, harness.RUN_FILES, {}, 0),
            # Split at the space, the first would be "-v"; dropped, the second would be.
            ("one argument with a space", ["-v x"], True, harness.RUN_FILES, {}, 0),
            ("an empty first argument", ["", "-v"], True, harness.RUN_FILES, {}, 0),
            ("no display", ["-v"], False, (), {}, 5),
            ("a broken picture", [], True, (VERT, FRAG), broken, 10),
        ]
        with harness.Xvfb() as x:
            for name, args, display, files, extra, expected_code in cases:
                with self.subTest(name):
                    ends = []
                    for command in ([self.launcher], [harness.BIN]):
                        cwd = self.folder(files, extra)
                        env = environment(x.display if display else None,
                                          VORTHANE_FRAMES=str(FRAMES))
                        try:
                            code, out, err = run(command + args, cwd, env)
                        finally:
                            self.clear_traces()
                        self.assertEqual(code, expected_code, err)
                        ends.append((code, out))
                    self.assertEqual(ends[0], ends[1])
                    self.assertEqual(b"Log:\n" in ends[0][1], name == "-v prints the logs")

    def desktop_entry(self):
        path = os.path.join(self.prefix, "share", "applications", "vorthane.desktop")
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "[Desktop Entry]")
        return path, dict(line.split("=", 1) for line in lines[1:] if "=" in line)

    def test_desktop_entry_is_valid(self):
        path, _ = self.desktop_entry()
        self.assertEqual(run_quietly("desktop-file-validate", path), "")

    def test_desktop_entry_starts_the_cube(self):
        _, entry = self.desktop_entry()
        self.assertEqual(entry["Path"], self.data)
        command = [arg for arg in shlex.split(entry["Exec"]) if not arg.startswith("%")]
        self.assertEqual(command, [self.launcher])
        with harness.Xvfb() as x:
            # As a desktop starts it: the command from Exec=, in the folder from Path=.
            started = harness.Run(command, entry["Path"], environment(x.display),
                                  display=x.display,
                                  trace_path=os.path.join(entry["Path"], "trace.txt"))
            proc = started.proc
            try:
                window = self.wait_for_window(x.display, proc)
                image = harness.Image(x.display, window)
                self.assertIsNotNone(image.extent(), "the window is black")
                left, top, right, bottom = image.extent()
                self.assertAlmostEqual((left + right) / 2, (image.width - 1) / 2, delta=25)
                self.assertAlmostEqual((top + bottom) / 2, (image.height - 1) / 2, delta=25)
                self.assertEqual(image.at(0, 0), (0, 0, 0))
                harness.close_window(x.display, window)
                out, err = started.communicate(harness.TIMEOUT)
                self.assertEqual((proc.returncode, out), (0, b""), err)
                self.assertIn(b"vorthane: validation: 0 messages", err)
                left = harness.left_behind(started)
                if left:
                    raise left
            finally:
                started.end()
                self.clear_traces()

    def wait_for_window(self, display, proc):
        """The program's window once it has shown a few frames."""
        deadline = time.time() + 30
        while time.time() < deadline:
            self.assertIsNone(proc.poll(), "the program ended before showing its window")
            # The launcher execs the program: the window is that process's.
            ids = harness.program_windows(display, proc.pid)
            trace = os.path.join(self.data, "trace.txt")
            if ids and os.path.exists(trace) and copies(self.data) >= FRAMES:
                return ids[0]
            time.sleep(0.1)
        raise AssertionError("no window with frames appeared")

    def test_icons_are_the_picture_scaled(self):
        picture = mean_colour(os.path.join(SOURCE, "assets", "texture.jpg"))
        for size in ICON_SIZES:
            with self.subTest(size):
                icon = os.path.join(self.prefix, "share", "icons", "hicolor",
                                    "%dx%d" % (size, size), "apps", "vorthane.png")
                with open(icon, "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual((int.from_bytes(head[16:20], "big"),
                                  int.from_bytes(head[20:24], "big")), (size, size))
                for got, want in zip(mean_colour(icon), picture):
                    self.assertAlmostEqual(got, want, delta=3)

    def test_manual_page_renders_and_names_every_setting(self):
        page = os.path.join(self.prefix, "share", "man", "man6", "vorthane.6.gz")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        result = subprocess.run(["man", "--warnings", "-l", page], env=env,
                                capture_output=True, text=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        text = re.sub(".\b", "", result.stdout)
        settings = platform_settings()
        self.assertIn("VORTHANE_FRAMES", settings)
        self.assertIn("SDL_VIDEODRIVER", settings)
        for name in settings + ["-v", "vorthane.vert.spv", "vorthane.frag.spv", "texture.jpg"]:
            # A name of its own on its line, or one of several that share a meaning.
            self.assertRegex(text, r"(?m)^ +(?:\S+, )*%s\b" % re.escape(name))
        for code in ("0", "5", "10"):
            self.assertRegex(text, r"(?m)^ +%s +\S" % code)
        # The present paths in one description, the README's and the page's alike (the
        # page rendered wide, so that no word is broken at a line's end).
        wide = subprocess.run(["man", "-l", page], env=dict(env, MANWIDTH="1000"),
                              capture_output=True, text=True, timeout=60).stdout
        page_says = re.search(r"(?m)^ +VORTHANE_PRESENT\n +(\S.*)$", re.sub(".\b", "", wide))
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
            readme_says = re.search(r"(?m)^\| `VORTHANE_PRESENT` \| (.*) \|$", f.read())
        self.assertEqual(" ".join(page_says.group(1).split()),
                         readme_says.group(1).replace("`", ""))


def tree(folder):
    """Every file and folder below `folder`, folders ending in /."""
    return sorted([os.path.relpath(os.path.join(d, n), folder) + "/" for d, names, _ in os.walk(folder)
                   for n in names] +
                  [os.path.relpath(os.path.join(d, n), folder) for d, _, names in os.walk(folder)
                   for n in names])


class Uninstall(harness.TimeLimitedTest):

    def test_the_way_out_leaves_the_prefix_as_it_was(self):
        """Out of a prefix that held things of its own, after an install into another
        prefix since (whose files stay): only what was there before is left."""
        tmp = tempfile.mkdtemp(prefix="vorthane-uninstall-")
        try:
            prefix, other = os.path.join(tmp, "prefix+1.0"), os.path.join(tmp, "other")
            for folder in ("bin", "share/applications", "share/fonts"):
                os.makedirs(os.path.join(prefix, folder))
            with open(os.path.join(prefix, "share", "applications", "theirs.desktop"), "w"):
                pass
            before = tree(prefix)
            run_quietly("cmake", "--install", harness.BUILD, "--prefix", prefix)
            run_quietly("cmake", "--install", harness.BUILD, "--prefix", other)
            installed = tree(other)
            self.assertIn("libexec/vorthane/", installed)
            uninstall = ("cmake", "-D", "PREFIX=" + prefix, "-P",
                         os.path.join(harness.BUILD, "uninstall.cmake"))
            run_quietly(*uninstall)
            self.assertEqual(tree(prefix), before)
            self.assertEqual(tree(other), installed)
            again = subprocess.run(uninstall, capture_output=True, text=True, timeout=60)
            self.assertNotEqual(again.returncode, 0)
            self.assertIn("this build has not installed into %s" % prefix,
                          " ".join(again.stderr.split()))
        finally:
            shutil.rmtree(tmp, ignore_errors=True)


class Package(harness.TimeLimitedTest):
    # cpack and lintian take seconds here, minutes on a slow or emulated processor;
    # the limit only ends a hang.
    time_limit = 600

    def test_deb_names_its_libraries_and_the_driver(self):
        tmp = tempfile.mkdtemp(prefix="vorthane-deb-")
        try:
            # As a user of Debian 13 builds it: with umask 0002.
            run_quietly("cpack", "-G", "DEB", "-B", tmp, cwd=harness.BUILD,
                        preexec_fn=lambda: os.umask(0o002))
            debs = [f for f in os.listdir(tmp) if f.endswith(".deb")]
            self.assertEqual(len(debs), 1, debs)
            deb = os.path.join(tmp, debs[0])
            fields = dict(line.split(": ", 1) for line in run_quietly(
                "dpkg-deb", "--field", deb, "Package", "Version", "Architecture", "Section",
                "Maintainer", "Depends", "Recommends").splitlines())
            self.assertEqual(fields["Version"], project_version())
            self.assertEqual(debs[0], "vorthane_%s_%s.deb" % (fields["Version"],
                                                              fields["Architecture"]))
            self.assertEqual((fields["Package"], fields["Section"]), ("vorthane", "graphics"))
            self.assertRegex(fields["Maintainer"], r"\S+ <\S+@\S+>")
            depends = [alt.split()[0] for dep in fields["Depends"].split(",")
                       for alt in dep.split("|")]
            # Debian 13 names the 64-bit-time build of libpng libpng16-16t64.
            depends = [re.sub("t64$", "", name) for name in depends]
            for package in ("libsdl2-2.0-0", "libvulkan1", "libturbojpeg0", "libpng16-16",
                            "mesa-vulkan-drivers"):
                self.assertIn(package, depends)
            # The window's frame on a Wayland desktop that draws none.
            self.assertIn("libdecor-0-plugin-1-cairo", fields["Recommends"])
            contents = run_quietly("dpkg-deb", "--contents", deb)
            # Folders 0755, files 0644 or 0755 (the programs), whatever the umask.
            modes = {line.split()[-1]: line.split()[0] for line in contents.splitlines()}
            for path, mode in modes.items():
                want = ("drwxr-xr-x" if path.endswith("/") else
                        "-rwxr-xr-x" if path.startswith(("./usr/bin/", "./usr/libexec/vorthane/"))
                        else "-rw-r--r--")
                self.assertEqual(mode, want, path)
            for path in ("./usr/bin/vorthane", "./usr/libexec/vorthane/vorthane",
                         "./usr/share/vorthane/texture.jpg", "./usr/share/man/man6/vorthane.6.gz"):
                self.assertRegex(contents, r"(?m) %s$" % re.escape(path))

            def member(path, unzip=False):
                command = "dpkg-deb --fsys-tarfile %s | tar -xO %s" % (shlex.quote(deb), path)
                return subprocess.run(command + (" | gzip -dc" if unzip else ""), shell=True,
                                      capture_output=True, text=True, check=True,
                                      timeout=60).stdout
            entry = member("./usr/share/applications/vorthane.desktop")
            self.assertIn('\nExec="/usr/bin/vorthane"\n', entry)
            self.assertIn("\nPath=/usr/share/vorthane\n", entry)
            with open(os.path.join(SOURCE, "LICENSE"), encoding="utf-8") as f:
                self.assertEqual(member("./usr/share/doc/vorthane/copyright"), f.read())
            changelog = member("./usr/share/doc/vorthane/changelog.gz", unzip=True)
            self.assertTrue(changelog.startswith("vorthane (%s) " % fields["Version"]), changelog)
            self.assertIn("\n -- %s  " % fields["Maintainer"], changelog)
            self.lintian_finds_nothing(deb, tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def lintian_finds_nothing(self, deb, tmp):
        """Debian's own checks, where lintian is installed: no error, no warning. Its
        temporary files (which it leaves) go into `tmp`, removed with the package."""
        if not shutil.which("lintian"):
            return
        scratch = os.path.join(tmp, "lintian")
        os.mkdir(scratch)
        result = subprocess.run(["lintian", "--fail-on", "error,warning", deb],
                                capture_output=True, text=True, timeout=300,
                                env=dict(os.environ, TMPDIR=scratch))
        tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual((result.returncode, tags), (0, []), result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
