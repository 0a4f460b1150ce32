#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/NAME/) from small inputs coded by parcel:
make_seeds.py PARCEL. The seeds are kept in the repository; rerun when a format changes."""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
parcel = sys.argv[1]
inputs = {
    "empty": b"",
    "byte": b"A",
    "run": b"A" * 1000,
    "text": b"abcabcabc, the quick brown fox jumps over the lazy dog. " * 40,
    "mixed": bytes(range(256)) * 4 + b"\x94" * 50 + b"hello hello hello" * 30,
}


def write(target, name, data):
    folder = os.path.join(here, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def size_prefix(n):
    # The decoder targets read the expected size as (b0 << 9) | (b1 << 1).
    n = min(n, (255 << 9) | (255 << 1))
    return bytes([n >> 9, (n >> 1) & 255])


with tempfile.TemporaryDirectory() as work:
    for name, data in inputs.items():
        plain = os.path.join(work, name)
        with open(plain, "wb") as f:
            f.write(data)
        for method, target in (("RLE", "rle"), ("LZH", "lzh"), ("LH5", "lzh5")):
            stream = plain + "." + method
            subprocess.run([parcel, "encode", "-m", method, plain, stream], check=True)
            write(target, name, size_prefix(len(data) + 3) + open(stream, "rb").read())
        write("roundtrip", name, bytes([len(data) % 256, 7]) + data)
    for method in ("NON", "RLE", "LZH", "LH5"):
        archive = os.path.join(work, method + ".dat")
        names = [n for n in inputs if n != "empty"]
        subprocess.run([parcel, "a", "-q", "-m", method, archive] + names, cwd=work, check=True)
        write("archive", method, open(archive, "rb").read())
    locked = os.path.join(work, "locked.dat")
    subprocess.run([parcel, "a", "-q", "-k", "1234", locked, "text", "run"], cwd=work, check=True)
    write("archive", "locked", open(locked, "rb").read())


def archive_of(entries):
    """A stored ("NON") archive of (name, data) pairs, built byte by byte."""
    import struct
    body = b""
    for name, data in entries:
        body += struct.pack("<HHHHiiBii", len(name), 0, (22 << 9) | (4 << 5) | 12, 0x20,
                            len(data), len(data), 0, sum(data), 0)
        body += name + data
    total = sum(len(d) for _, d in entries)
    return b"VELK\x1aNON" + struct.pack("<iBii", total, 1, 0, 0) + body


# Names that go below the target, up out of it or through odd characters. The byte after the
# archive is the run's choice (fuzz_archive.cpp): 0x06 a real extraction with MakeDirectories.
paths = archive_of([(b"sub\\a.txt", b"a"), (b"sub\\deeper\\b.txt", b"b"), (b"..\\up.txt", b"u"),
                    (b"sub\\..\\..\\x", b"x"), (b"\\rooted", b"r"), (b"c:drive", b"d"),
                    (b"nul\x00cut", b"n"), (b"sub", b"file over a directory")])
write("archive", "paths", paths + b"\x06")
