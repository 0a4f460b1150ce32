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
