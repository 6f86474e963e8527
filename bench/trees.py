"""The generated remote trees of the bench, made the same way on every run.

Every tree lies in its own directory below the server root; `generate(root)` makes the ones that
are missing or were made by another version of this file, and returns their descriptions.
"""

import gzip
import io
import json
import os
import random
import shutil
import tarfile

VERSION = 4

BIG_FILES = 2000
BIG_DIRS = 200
HUGE_BYTES = 256 * 1024 * 1024
ARCHIVES = 5
ARCHIVE_MEMBERS = 16
ARCHIVE_MEMBER_BYTES = 128 * 1024
ARCHIVE_SMALL_FILES = 200
CHANGED_FILES = 10
SCALING_DIRS = (50, 200, 800)
SCALING_FILES = 2000
# The latency scenarios: a small program's tree, and one file whose transfer outlasts its round trips.
LAT_FILES = 300
LAT_DIRS = 30
LAT_MIN_BYTES, LAT_MAX_BYTES = 1024, 16 * 1024
MID_BYTES = 20 * 1000 * 1000


def three_level_dirs(total):
    """`total` directory paths, three levels deep: k at the top, k below each, the rest spread
    over the second level."""
    k = max(2, round(total ** (1 / 3)))
    while k + k * k >= total and k > 2:
        k -= 1
    top = ["d%02d" % i for i in range(k)]
    second = ["%s/e%02d" % (t, j) for t in top for j in range(k)]
    third = []
    remaining = total - len(top) - len(second)
    for n in range(remaining):
        parent = second[n % len(second)]
        third.append("%s/f%03d" % (parent, n // len(second)))
    return top + second + third


def _file_name(n):
    # Now and then a name with spaces, which a client has to send as it is.
    if n % 97 == 13:
        return "read me %04d.txt" % n
    return "file%04d.dat" % n


def _write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_file_tree(dest, dirs, files, min_bytes, max_bytes, seed):
    """`files` files of min..max bytes spread round-robin over the root and `dirs` directories."""
    rng = random.Random(seed)
    paths = [""] + three_level_dirs(dirs)
    for d in paths:
        os.makedirs(os.path.join(dest, d), exist_ok=True)
    for n in range(files):
        d = paths[n % len(paths)]
        _write(os.path.join(dest, d, _file_name(n)), rng.randbytes(rng.randint(min_bytes, max_bytes)))
    return len(paths)


def make_changed_tree(source, dest, count):
    """A copy of `source` (hard links) in which `count` files spread over the tree have grown by
    100 bytes and so differ in size."""
    files = []
    for dirpath, dirnames, filenames in os.walk(source):
        dirnames.sort()
        for name in sorted(filenames):
            files.append(os.path.relpath(os.path.join(dirpath, name), source))
    step = max(1, len(files) // count)
    changed = set(files[i * step] for i in range(count))
    for rel in files:
        src, dst = os.path.join(source, rel), os.path.join(dest, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if rel in changed:
            with open(src, "rb") as f:
                data = f.read()
            _write(dst, data + b"\n" * 100)
        else:
            os.link(src, dst)
    return sorted(changed)


def make_huge_file(path, size, seed):
    rng = random.Random(seed)
    block = rng.randbytes(1024 * 1024)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        written = 0
        n = 0
        while written < size:
            # Each MiB differs from the others: a block counter over the first bytes.
            chunk = n.to_bytes(8, "little") + block[8:]
            chunk = chunk[: size - written]
            f.write(chunk)
            written += len(chunk)
            n += 1


def make_archive(path, top, members, member_bytes, seed):
    """A gzip tar of `members` incompressible files below the directory `top`."""
    rng = random.Random(seed)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        info = tarfile.TarInfo(top)
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        info.mtime = 1704067200
        tar.addfile(info)
        for i in range(members):
            data = rng.randbytes(member_bytes)
            info = tarfile.TarInfo("%s/part%02d.bin" % (top, i))
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1704067200
            tar.addfile(info, io.BytesIO(data))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        with gzip.GzipFile(fileobj=f, mode="wb", mtime=0) as gz:
            gz.write(raw.getvalue())


def make_archive_tree(dest, expected):
    """Five archives in packages/ and small files beside them; `expected` gets the same tree with
    every archive unpacked where it lies, as a mirror that unpacks them must look."""
    make_file_tree(dest, 20, ARCHIVE_SMALL_FILES, 1024, 16 * 1024, seed=301)
    for i in range(ARCHIVES):
        make_archive(os.path.join(dest, "packages", "pkg%d.tgz" % (i + 1)), "pkg%d" % (i + 1),
                     ARCHIVE_MEMBERS, ARCHIVE_MEMBER_BYTES, seed=400 + i)
    shutil.copytree(dest, expected, copy_function=os.link)
    for i in range(ARCHIVES):
        with tarfile.open(os.path.join(expected, "packages", "pkg%d.tgz" % (i + 1))) as tar:
            tar.extractall(os.path.join(expected, "packages"))


def describe():
    return {
        "version": VERSION,
        "big": [BIG_FILES, BIG_DIRS],
        "huge": HUGE_BYTES,
        "arch": [ARCHIVES, ARCHIVE_MEMBERS, ARCHIVE_MEMBER_BYTES, ARCHIVE_SMALL_FILES],
        "changed": CHANGED_FILES,
        "scaling": [list(SCALING_DIRS), SCALING_FILES],
        "lat": [LAT_FILES, LAT_DIRS, LAT_MIN_BYTES, LAT_MAX_BYTES],
        "mid": MID_BYTES,
    }


def generate(root, expected_root, say=print):
    """Makes the trees below `root` (the server's root) unless the stamp says they are current.
    Returns {tree name: path of what a correct mirror of it holds}."""
    stamp = os.path.join(root, ".stamp.json")
    want = describe()
    trees = {
        "big": os.path.join(root, "big"),
        "big10": os.path.join(root, "big10"),
        "huge": os.path.join(root, "huge"),
        "arch": os.path.join(expected_root, "arch"),
        "lat": os.path.join(root, "lat"),
        "mid": os.path.join(root, "mid"),
    }
    for n in SCALING_DIRS:
        trees["dirs%d" % n] = os.path.join(root, "dirs%d" % n)
    try:
        with open(stamp) as f:
            if json.load(f) == want:
                return trees
    except (OSError, ValueError):
        pass

    say("generating the trees in %s (once)" % root)
    old_umask = os.umask(0o022)
    try:
        for d in (root, expected_root):
            if os.path.isdir(d):
                shutil.rmtree(d)
            os.makedirs(d)
            os.chmod(d, 0o755)
        dirs = make_file_tree(os.path.join(root, "big"), BIG_DIRS, BIG_FILES, 1024, 64 * 1024, seed=101)
        say("  big: %d files in %d directories" % (BIG_FILES, dirs))
        changed = make_changed_tree(os.path.join(root, "big"), os.path.join(root, "big10"), CHANGED_FILES)
        say("  big10: big with %d files grown: %s ..." % (len(changed), ", ".join(changed[:2])))
        make_huge_file(os.path.join(root, "huge", "huge.bin"), HUGE_BYTES, seed=201)
        say("  huge: one file of %d bytes" % HUGE_BYTES)
        make_archive_tree(os.path.join(root, "arch"), os.path.join(expected_root, "arch"))
        say("  arch: %d archives and %d small files" % (ARCHIVES, ARCHIVE_SMALL_FILES))
        for n in SCALING_DIRS:
            made = make_file_tree(os.path.join(root, "dirs%d" % n), n, SCALING_FILES, 1024, 4096, seed=500 + n)
            say("  dirs%d: %d files in %d directories" % (n, SCALING_FILES, made))
        made = make_file_tree(os.path.join(root, "lat"), LAT_DIRS, LAT_FILES, LAT_MIN_BYTES, LAT_MAX_BYTES,
                              seed=601)
        say("  lat: %d files in %d directories" % (LAT_FILES, made))
        make_huge_file(os.path.join(root, "mid", "mid.bin"), MID_BYTES, seed=701)
        say("  mid: one file of %d bytes" % MID_BYTES)
        with open(stamp, "w") as f:
            json.dump(want, f)
    finally:
        os.umask(old_umask)
    return trees
