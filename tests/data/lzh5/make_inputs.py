# Writes the inputs of the golden -lh5- archives in this folder (see README.md):
#   python3 make_inputs.py   ->  text.txt binary.bin blocks.txt run.bin tiny.txt
import random, struct, math, sys
r = random.Random(20240522)
words = ("the of and to in is was that for on with as by at from his her it an be this "
         "which or are had not but were they have one all their been has its who more "
         "window archive decoder block table length symbol position match literal stream "
         "canonical huffman sliding dictionary expansion frame buffer checksum").split()
def text(n):
    out = []
    size = 0
    while size < n:
        k = r.randint(4, 14)
        s = " ".join(r.choice(words) for _ in range(k)).capitalize() + r.choice(".,;!?") 
        if r.random() < 0.15: s += "\n"
        else: s += " "
        out.append(s); size += len(s)
    return "".join(out)[:n].encode()
open("text.txt","wb").write(text(24000))
# binary: records with counters, a sine table, runs and some noise
b = bytearray()
for i in range(1500):
    b += struct.pack("<IHhB", i * 7, i & 0xFFFF, int(3000 * math.sin(i / 17.0)), i % 251)
    b += bytes([0]) * (i % 5)
b += bytes(r.getrandbits(8) for _ in range(2000))
b += bytes(range(256)) * 8
open("binary.bin","wb").write(bytes(b))
open("blocks.txt","wb").write(text(160000))
open("run.bin","wb").write(b"\x41" * 5000)
open("tiny.txt","wb").write(b"abcabcabcabc hello hello hello\n")
