// Method 2 decoder: adaptive Huffman symbols and fixed-code offsets over a 4096-byte window.
#include <cstring>
#include <type_traits>

#include "archive/frame.h"
#include "archive/lzh/lzh_model.h"

namespace bootleaf {
namespace {

using namespace lzh;

// Offset value from the first eight bits b and the extra bits that follow its code.
inline unsigned OffsetFrom(unsigned b, unsigned extra_bits, unsigned extra) {
  const unsigned low = ((b << extra_bits) | extra) & 0x3F;
  return OffsetHighByByte[b] * 64u + low;
}

// A fixed-size copy block for matches, at least MaxMatch.
constexpr unsigned kCopyBlock = 64;

inline void CopyBlock(uint8_t* to, const uint8_t* from) {
  for (unsigned i = 0; i < kCopyBlock; i += 16) std::memcpy(to + i, from + i, 16);
}

// Exactly n bytes (3..60) between regions that do not overlap, in a few fixed-size moves: the
// last one may cover bytes already copied, with the same values.
inline void CopyExact(uint8_t* to, const uint8_t* from, unsigned n) {
  if (n >= 16) {
    for (unsigned i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    std::memcpy(to, from, 2);
    to[n - 1] = from[n - 1];
  }
}

// The stream reader wants a byte that is not taken ahead only when it holds 8 bits or fewer,
// so a tree walk that starts with kFastAvail bits taken ahead may go kFastWalkDepth levels
// without looking. Codes are far shorter (counts stay below 2^15); deeper walks go on checked.
constexpr unsigned kFastAvail = 56;
constexpr unsigned kFastWalkDepth = kFastAvail - 8;

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// The edges of the frame's buffers, out of line and by value so that the hot loop keeps its
// cursors in registers.
struct TInputEdge {
  const uint8_t* in;
  const uint8_t* in_end;
  unsigned byte;
};

// One byte from the frame when the input cursor has reached the end of its buffer.
[[gnu::noinline]] TInputEdge ByteFromFrame(TFrame& frame, const uint8_t* in, uint8_t* out,
                                           bool zero_at_end) {
  frame.SetInputCursor(in);
  frame.SetOutputCursor(out);
  uint8_t b = frame.ReadInputByte();
  const bool ended = frame.EndOfInput();
  if (ended && zero_at_end) b = 0;
  in = frame.InputCursor();
  // While the frame reports the end, every byte goes through it one at a time (after a stop
  // request it still hands out the buffered bytes), so none is taken ahead.
  return {in, ended ? in : frame.InputEnd(), b};
}

struct TOutputEdge {
  uint8_t* out;
  uint8_t* out_limit;
};

[[gnu::noinline]] TOutputEdge ByteToFullFrame(TFrame& frame, uint8_t* out, uint8_t c) {
  frame.SetOutputCursor(out);
  frame.WriteOutputByte(c);  // flushes the full buffer first
  return {frame.OutputCursor(), frame.OutputLimit()};
}

}  // namespace

void ExpandLZH(TFrame& frame, int32_t expected_size) {
  if (expected_size == 0) return;  // reads, writes and allocates nothing

  TLZHWorkArea area;  // released on every way out
  AllocateLZHWorkArea(area);
  InitSymbolTree(area);
  uint8_t* const ring = area.Ring.data();
  // The whole window starts as spaces, also positions 4036..4095 that the first bytes will
  // overwrite: -lh1- streams of other encoders may copy from them before that.
  std::memset(ring, ' ', RingSize);
  const uint16_t* const child = area.NodeChild.data();
  // Nodes from the root down to the last symbol's leaf; a tree of 314 leaves is at most 313
  // deep.
  uint16_t path[SymbolCount];
  path[0] = RootNode;

  // Bits. The stream's own reader holds a 16-bit window and takes one byte before a step
  // whenever 8 bits or fewer are left. That decides which step asks the frame for each byte,
  // so when the frame refills (and reports progress), and how a byte delivered after a stop
  // request counts: as 0 in the offset steps, as it is in the one-bit steps of the tree walk.
  // Here `bits` holds up to 64 bits taken ahead from the frame's current buffer (no refill
  // happens through that), and `reader_count` follows the stream reader's count exactly: when
  // that reader would want a byte that is not taken ahead, the frame is asked for it then.
  uint64_t bits = 0;          // left-aligned
  unsigned avail = 0;         // valid bits in `bits`
  unsigned reader_count = 0;  // what BitCount would be; the avail - reader_count more are ahead
  // The frame's buffers are read and written through local cursors; the frame is called only
  // at their edges, and it sees the cursors before every such call.
  const uint8_t* in = frame.InputCursor();
  const uint8_t* in_end = frame.InputEnd();
  uint8_t* out = frame.OutputCursor();
  uint8_t* out_limit = frame.OutputLimit();

  // The byte the stream reader takes at this step is not taken ahead: ask the frame.
  auto take_from_frame = [&](bool zero_at_end) {
    unsigned b;
    if (in != in_end) {
      b = *in++;
    } else {
      const TInputEdge edge = ByteFromFrame(frame, in, out, zero_at_end);
      in = edge.in;
      in_end = edge.in_end;
      b = edge.byte;
    }
    // Bits below `avail` may hold the start of the byte read ahead; it is this byte.
    const uint64_t keep = avail == 0 ? 0 : ~(~uint64_t{0} >> avail);
    bits = (bits & keep) | static_cast<uint64_t>(b) << (56 - avail);
    avail += 8;
  };
  // Before each step the stream reader takes a byte if it holds 8 bits or fewer. `checked`
  // is false in a walk that starts with kFastAvail bits taken ahead: none of its first
  // kFastWalkDepth steps can reach past them.
  auto before_step = [&](auto checked, bool zero_at_end) {
    reader_count += static_cast<unsigned>(reader_count <= 8) << 3;
    if constexpr (decltype(checked)::value) {
      if (reader_count > avail) [[unlikely]]
        take_from_frame(zero_at_end);
    }
  };
  auto take_bits = [&](unsigned n) {  // 1..8 bits
    before_step(std::true_type{}, true);
    const auto v = static_cast<unsigned>(bits >> (64 - n));
    bits <<= n;
    avail -= n;
    reader_count -= n;
    return v;
  };
  auto put = [&](uint8_t c) {
    if (out != out_limit) [[likely]] {
      *out++ = c;
    } else {
      const TOutputEdge edge = ByteToFullFrame(frame, out, c);
      out = edge.out;
      out_limit = edge.out_limit;
    }
  };

  unsigned r = RingStart;
  int32_t left = expected_size;  // bytes still to produce

  // One symbol and what it produces.
  auto decode_one = [&](auto checked) {
    // The path from the root, one bit per level, kept for the update.
    unsigned c = child[RootNode];
    unsigned depth = 0;
    auto walk = [&](auto checked_walk) {
      do {
        before_step(checked_walk, false);
        const unsigned node = c + static_cast<unsigned>(bits >> 63);
        path[++depth] = static_cast<uint16_t>(node);
        c = child[node];
        bits <<= 1;
        --avail;
        --reader_count;
      } while (c < LeafBase && (decltype(checked_walk)::value || depth < kFastWalkDepth));
    };
    walk(checked);
    if (c < LeafBase) walk(std::true_type{});  // deeper than the unchecked steps may go
    const unsigned s = c - LeafBase;
    UpdateSymbolTreeAlongPath(area, static_cast<int>(s), path, depth);

    if (s < 256) {
      put(static_cast<uint8_t>(s));
      ring[r] = static_cast<uint8_t>(s);
      r = (r + 1) & RingMask;
      --left;
      return;
    }
    const unsigned length = s - (256 - MatchThreshold - 1);  // 3..60
    const unsigned b = take_bits(8);
    const unsigned extra_bits = OffsetLenByByte[b] - 2u;  // codes are 3..8 bits
    const unsigned offset = OffsetFrom(b, extra_bits, take_bits(extra_bits));
    const unsigned from = (r - offset - 1) & RingMask;
    if (static_cast<int32_t>(length) > left) {
      // The last match may run past the size: its bits are read, but only the bytes up to
      // the size are written. The window after them matters to nothing.
      for (unsigned k = 0; k < static_cast<unsigned>(left); ++k) {
        const uint8_t v = ring[(from + k) & RingMask];
        put(v);
        ring[r] = v;
        r = (r + 1) & RingMask;
      }
      left = 0;
      return;
    }
    left -= static_cast<int32_t>(length);
    if ((from + length <= r || r + length <= from) && from + length <= RingSize &&
        r + length <= RingSize && from + kCopyBlock <= RingBytes && out_limit - out >= static_cast<std::ptrdiff_t>(kCopyBlock)) {
      // Source and destination apart and neither wrapping, with room: whole blocks. The output
      // buffer takes a fixed 64 bytes (the cursor moves by length only; the rest is
      // overwritten later), the window exactly length. A source close ahead of the destination
      // (offsets near 4095) goes byte by byte like an overlapping one.
      CopyBlock(out, ring + from);
      CopyExact(ring + r, ring + from, length);
      out += length;
      r = (r + length) & RingMask;
      return;
    }
    // Byte by byte: a source that overlaps the destination repeats what was just written.
    for (unsigned k = 0; k < length; ++k) {
      const uint8_t v = ring[(from + k) & RingMask];
      put(v);
      ring[r] = v;
      r = (r + 1) & RingMask;
    }
  };

  while (left > 0) {
    // Take ahead what the current buffer offers, whole bytes up to 64 bits. Reading 8 bytes
    // at once may place part of one more byte below `avail`; it is that same next byte.
    if (avail <= 56) {
      if (in_end - in >= 8) {
        bits |= LoadBigEndian64(in) >> avail;
        in += (63 - avail) >> 3;
        avail |= 56;
      } else {
        while (avail <= 56 && in != in_end) {
          bits |= static_cast<uint64_t>(*in++) << (56 - avail);
          avail += 8;
        }
      }
    }
    if (avail >= kFastAvail)
      decode_one(std::false_type{});
    else
      decode_one(std::true_type{});
  }
  // Give back what was taken ahead, so the frame and the reader state stand where the
  // stream reader stopped.
  frame.SetInputCursor(in - (avail - reader_count) / 8);
  frame.SetOutputCursor(out);
  area.BitBuffer = static_cast<uint16_t>((bits >> 48) & ~(0xFFFFu >> reader_count));
  area.BitCount = static_cast<uint8_t>(reader_count);
}

}  // namespace bootleaf
