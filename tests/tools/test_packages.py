"""What `cmake --install` lays out and what CPack packs, read back from the build's own output.

BuildType: a build configured without a type is optimised. Install: the default install is the program an application ships (upd, bin/ with its run-time
files, on Windows the DLLs beside upd.exe) and nothing else; the publisher component is the tool
alone. Debian: the package of the publisher's tool as `dpkg-deb -c` lists it, its control fields,
and that the packed tool runs. WindowsZip: the .zip of the program (in the Windows build), its
programs stripped.
Everything is written to a temporary folder.
"""
import glob
import hashlib
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
import zipfile

BINARY_DIR = os.path.abspath(os.environ["UPD_BINARY_DIR"])
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WINDOWS = os.path.exists(os.path.join(BINARY_DIR, "upd.exe"))
EXE = ".exe" if WINDOWS else ""
RUNTIME_FILES = ["bin/bar.sys", "bin/bg.sys", "bin/font.ttf", "bin/sep.sys", "bin/vuzep.sys"]


def run(command, **kwargs):
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed: %s%s" % (" ".join(command), done.stdout, done.stderr))
    return done.stdout


def tree(top):
    found = set()
    for dirpath, _, names in os.walk(top):
        for name in names:
            found.add(os.path.relpath(os.path.join(dirpath, name), top).replace(os.sep, "/"))
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


def program_files():
    """What an application ships: the program, its run-time files and, on Windows, its DLLs."""
    dlls = {os.path.basename(p) for p in glob.glob(os.path.join(BINARY_DIR, "*.dll"))}
    return {"upd" + EXE, *RUNTIME_FILES, *dlls}


class Scratch(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="upd-packages-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def cpack(self, generator):
        out = os.path.join(self.scratch, "cpack")
        run(["cpack", "-G", generator, "-B", out, "--config", os.path.join(BINARY_DIR, "CPackConfig.cmake")])
        made = glob.glob(os.path.join(out, "*." + generator.lower()))
        self.assertEqual(len(made), 1, made)
        return made[0]


class Install(Scratch):
    def test_the_default_install_is_the_program_and_the_tool_comes_by_name(self):
        cases = [
            ("the default install", [], program_files()),
            ("the publisher component", ["--component", "publisher"], {"bin/upd-manifest" + EXE}),
        ]
        for name, options, expected in cases:
            with self.subTest(name):
                prefix = os.path.join(self.scratch, name.replace(" ", "-"))
                run(["cmake", "--install", BINARY_DIR, "--prefix", prefix, *options])
                self.assertEqual(tree(prefix), expected)
                for path in expected:
                    if path.startswith("bin/") and path.endswith(".sys"):
                        built = os.path.join(SOURCE_DIR, path)
                    elif path == "bin/font.ttf":
                        built = os.path.join(BINARY_DIR, path)  # copied in by the build
                    else:
                        built = os.path.join(BINARY_DIR, os.path.basename(path))
                    self.assertEqual(read(os.path.join(prefix, path)), read(built), path)
                    if not WINDOWS and not path.endswith((".sys", ".ttf")):
                        self.assertTrue(os.stat(os.path.join(prefix, path)).st_mode & stat.S_IXUSR, path)


class BuildType(Scratch):
    def test_a_build_without_a_type_is_a_release_build(self):
        cases = [([], "Release"), (["-DCMAKE_BUILD_TYPE=Debug"], "Debug"), (["-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                                                                           "RelWithDebInfo")]
        for options, expected in cases:
            with self.subTest(expected):
                build = os.path.join(self.scratch, expected)
                run(["cmake", "-S", SOURCE_DIR, "-B", build, "-DBUILD_TESTING=OFF", *options])
                with open(os.path.join(build, "CMakeCache.txt")) as f:
                    found = re.findall(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", f.read(), re.M)
                self.assertEqual(found, [expected])


class Debian(Scratch):
    def test_the_package_holds_the_tool_alone_and_it_runs(self):
        package = self.cpack("DEB")
        listing = run(["dpkg-deb", "-c", package])
        entries = {}
        for line in listing.splitlines():
            fields = line.split()
            entries[fields[-1]] = (fields[0], fields[1])
        self.assertEqual(entries, {"./usr/": ("drwxr-xr-x", "root/root"), "./usr/bin/": ("drwxr-xr-x", "root/root"),
                                   "./usr/bin/upd-manifest": ("-rwxr-xr-x", "root/root")})
        fields = run(["dpkg-deb", "-f", package, "Package", "Depends"])
        self.assertIn("Package: upd-manifest\n", fields)
        for library in ("libsodium", "libzstd1", "libstdc++6"):
            self.assertIn(library, fields)
        unpacked = os.path.join(self.scratch, "unpacked")
        run(["dpkg-deb", "-x", package, unpacked])
        release = os.path.join(self.scratch, "release")
        os.makedirs(release)
        content = b"hello\n" * 1000
        with open(os.path.join(release, "readme.txt"), "wb") as f:
            f.write(content)
        run([os.path.join(unpacked, "usr", "bin", "upd-manifest"), "--version", "4", "--compress", release])
        lines = read(os.path.join(release, "upd-manifest.txt")).decode().splitlines()
        self.assertEqual(lines[:2], ["upd-manifest 2", "version 4"])
        self.assertEqual(lines[3], "%d %s  readme.txt" % (len(content), hashlib.blake2b(content, digest_size=32).hexdigest()))
        self.assertTrue(lines[4].startswith("zstd "), lines)


class WindowsZip(Scratch):
    def test_the_zip_holds_the_program_to_unpack_into_an_application(self):
        archive = self.cpack("ZIP")
        with zipfile.ZipFile(archive) as z:
            names = {n for n in z.namelist() if not n.endswith("/")}
            self.assertEqual(names, program_files())
            for name in names - {"upd.exe"}:
                built = os.path.join(SOURCE_DIR if name.endswith(".sys") else BINARY_DIR, name)
                self.assertEqual(z.read(name), read(built), name)
            # The program without its symbols: a Windows executable, smaller than the one built.
            packed = z.read("upd.exe")
            self.assertEqual(packed[:2], b"MZ")
            self.assertLess(len(packed), os.path.getsize(os.path.join(BINARY_DIR, "upd.exe")))


if __name__ == "__main__":
    unittest.main()
