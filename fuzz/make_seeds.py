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


def update_seed(choice, a_content, archive):
    """fuzz_update.cpp: the run's choice, a.txt's length and content, then the archive."""
    return bytes([choice, len(a_content)]) + a_content + archive


abc = archive_of([(b"a.txt", b"old a"), (b"b.txt", b"bbbb"), (b"c.txt", b"cc")])
write("update", "replace-delete", update_seed(0x49, b"the new a, " * 8, abc))
write("update", "add-lh5-key", update_seed(0x16, b"abcabcabc" * 20,
                                           archive_of([(b"A.TXT", b"x"), (b"B.txt", b"y")])))
write("update", "no-archive", update_seed(0x98, b"fresh", b""))
write("update", "empty-items", update_seed(0x38, b"",
                                           archive_of([(b"e", b""), (b"f", b"f"), (b"g", b"")])))
write("update", "lzh-members", update_seed(0x4A, b"replaced " * 10,
                                           open(os.path.join(here, "corpus", "archive", "LZH"),
                                                "rb").read()))


def installer(texts, archive=b"VELK", data=b"zdata", image=b"\x7f" * 64):
    """An installer as the packer writes it: image, spare byte, ten texts, the two parts and a
    trailer; texts is a list of ten byte strings (the sizes are filled in when None)."""
    texts = list(texts)
    if texts[8] is None:
        texts[8] = str(len(archive)).encode()
    if texts[9] is None:
        texts[9] = str(len(data)).encode()
    block = b"\x00" + b"".join(bytes([len(t)]) + t for t in texts)
    x = len(image)
    trailer = bytes([(x // 10) & 255, (x // 10) >> 8, x % 10, 0xDE])
    return image + block + archive + data + trailer


def pe_image():
    """The smallest PE32 headers FindPayloadEnd reads: MZ, the pointer at 0x3C, "PE\\0\\0", the
    file header and an optional header with 16 directories."""
    import struct
    optional = bytearray(224)
    struct.pack_into("<H", optional, 0, 0x10B)
    struct.pack_into("<I", optional, 92, 16)
    file_header = struct.pack("<HHIIIHH", 0x14C, 0, 0, 0, 0, len(optional), 0x102)
    head = bytearray(0x40)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    return bytes(head) + b"PE\x00\x00" + file_header + bytes(optional)


def signed(unsigned):
    """unsigned with a certificate table appended as a signing tool does: zero bytes to a
    multiple of 8, the table, and the security directory pointing at it."""
    import struct
    padded = unsigned + b"\x00" * (-len(unsigned) % 8)
    table = struct.pack("<IHH", 16, 0x200, 2) + b"cert"
    image = bytearray(padded + table)
    struct.pack_into("<II", image, 0x40 + 4 + 20 + 96 + 4 * 8, len(padded), len(table))
    return bytes(image)


texts = [b"Cancel", b"Intro", b"Need 32 bits", b"", b"Damaged", b"Busy", b"Error ", b"Setup",
         None, None]
write("config", "plain", installer(texts))
write("config", "signed", signed(installer(texts, image=pe_image())))
write("config", "sizes", installer(texts[:8] + [b"  $1F", b"-2147483648"]))
write("config", "long-texts", installer([bytes([65 + k]) * (255 - k) for k in range(8)] +
                                        [None, None]))
write("config", "no-marker", installer(texts)[:-1] + b"\xdd")
write("config", "cut-block", installer(texts)[:70] + bytes([6, 0, 4, 0xDE]))

# The LZH5 decoder's wider shapes, which no encoder here writes: the raw member data of other
# archivers' level-2 archives in tests/data/lha (a level-2 header's first two bytes are its
# length), the shape in the first byte.
def wide_seeds():
    import struct
    lha = os.path.join(here, "..", "tests", "data", "lha")
    for shape, name in ((0, "explzh_723/h2_lh6.lzh"), (1, "explzh_723/h2_lh7.lzh")):
        a = open(os.path.join(lha, name), "rb").read()
        start = a[0] | a[1] << 8
        packed, original = struct.unpack_from("<II", a, 7)
        member = a[start:start + packed]
        write("lzh5_wide", os.path.basename(name)[:-4], bytes([shape]) + size_prefix(original) + member)


wide_seeds()
