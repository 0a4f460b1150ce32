#include "archive/lzh5/lzh5_tables.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "archive/exceptions.h"

namespace bootleaf::lzh5 {
namespace {

// Where speed counts more than size (not in the installer stub), the passes over a code's
// lengths step over eight zeros at a time.
#if BOOTLEAF_SIZE_PROFILE
constexpr bool kSkipZeroWords = false;
#else
constexpr bool kSkipZeroWords = true;
#endif

}  // namespace

void AllocateLZH5Tables(TLZH5WorkingSet& set, bool for_compression) {
  set.TextWindow.Allocate(kTextWindowBytes);
  set.TreeLeft.Allocate(kTreeNodes);
  set.TreeRight.Allocate(kTreeNodes);
  set.AuxTable.Allocate(kAuxTableEntries);
  set.CharLengths.Allocate(kCharLengthsBytes);
  if (for_compression) {
    set.DictLevel.Allocate(kDictNodeEntries);
    set.DictChildCount.Allocate(kDictNodeEntries);
    set.DictPosition.Allocate(kDictNodeEntries);
    set.DictParent.Allocate(kDictParentEntries);
    set.DictPrev.Allocate(kDictParentEntries);
    set.DictNext.Allocate(kDictNextEntries);
    set.CodeBuffer.Allocate(kCodeBufferBytes);
    set.CharFreq.Allocate(kCharFreqEntries);
    set.CharCodes.Allocate(kCharCodesEntries);
    set.AuxCodes.Allocate(kAuxCodesEntries);
  } else {
    set.CharTable.Allocate(kCharTableEntries);
  }
  set.PendingBitCount = for_compression ? 8 : 0;
  set.PendingByte = 0;
}

void BuildDecodeTable(TLZH5WorkingSet& set, int alphabet_size, const uint8_t* lengths,
                      int table_bits, uint16_t* table, int table_entries) {
  // The shapes the callers may ask for: 19, 14 or 510 symbols, 8- or 12-bit tables.
  if (alphabet_size < 1 || alphabet_size > kCharCount || table_bits < 1 ||
      table_bits > kCharTableBits || (1 << table_bits) > table_entries ||
      set.TreeLeft.size() < static_cast<std::size_t>(2 * alphabet_size) ||
      set.TreeRight.size() < static_cast<std::size_t>(2 * alphabet_size)) {
    throw ELZHBadDecodeTable();
  }

  // Every check comes before the first write. Codes are measured in units of 2^-16, so a
  // code of length len weighs 2^(16 - len) and a complete code weighs exactly 2^16. The sum is
  // kept in 32 bits: an over-full code that wraps to 0 in 16 bits (four codes of length 1) is
  // refused like an incomplete one, and so is an empty code (all lengths 0).
  uint32_t count[kMaxCodeBits + 1] = {};
  // Both passes over the lengths step over 8 zeros at a time: most unused match lengths.
  const auto eight_zeros = [lengths, alphabet_size](int s) {
    uint64_t word = 1;
    if (s + 8 <= alphabet_size) std::memcpy(&word, lengths + s, sizeof word);
    return word == 0;
  };
  for (int s = 0; s < alphabet_size;) {
    if (kSkipZeroWords && eight_zeros(s)) {
      s += 8;
      continue;
    }
    for (const int end = std::min(s + 8, alphabet_size); s < end; ++s) {
      if (lengths[s] > kMaxCodeBits) throw ELZHBadDecodeTable();
      ++count[lengths[s]];
    }
  }
  uint32_t total = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) total += count[len] << (kMaxCodeBits - len);
  if (total != 1u << kMaxCodeBits) throw ELZHBadDecodeTable();

  // The symbols in code order (by length, then by symbol value), by counting sort.
  uint16_t sorted[kCharCount];
  uint32_t group[kMaxCodeBits + 1];
  group[1] = 0;
  for (int len = 1; len < kMaxCodeBits; ++len) group[len + 1] = group[len] + count[len];
  for (int s = 0; s < alphabet_size;) {
    if (kSkipZeroWords && eight_zeros(s)) {
      s += 8;
      continue;
    }
    for (const int end = std::min(s + 8, alphabet_size); s < end; ++s) {
      if (lengths[s] != 0) sorted[group[lengths[s]]++] = static_cast<uint16_t>(s);
    }
  }

  // From here on nothing can leave the tables. The codes of table_bits bits or fewer fill the
  // table from its start, each over 2^(table_bits - len) entries, up to `first`; every longer
  // code starts in [first, 2^table_bits). A complete code whose k long symbols hang below the
  // table needs fewer than k inner nodes (each subtree holds at least two leaves), so node
  // numbers stay below 2 * alphabet_size.
  uint16_t* p = table;
  uint32_t k = 0;
  for (int len = 1; len <= table_bits; ++len) {
    const uint32_t n = 1u << (table_bits - len);
    for (uint32_t end = k + count[len]; k < end; ++k) {
      const uint16_t entry = PackTableEntry(sorted[k], static_cast<unsigned>(len));
      if (n >= 4) {
        const uint64_t pattern = entry * uint64_t{0x0001000100010001};
        for (uint32_t i = 0; i < n; i += 4) std::memcpy(p + i, &pattern, sizeof pattern);
      } else if (n == 2) {
        const uint32_t pattern = entry * uint32_t{0x00010001};
        std::memcpy(p, &pattern, sizeof pattern);
      } else {
        *p = entry;
      }
      p += n;
    }
  }
  const uint32_t table_size = 1u << table_bits;
  std::fill(p, table + table_size, uint16_t{0});

  // Longer codes: the table entry names the root of a small tree for the remaining bits. An
  // entry or child of 0 is still empty; a leaf holding symbol 0 is never passed through, as no
  // code is the prefix of another.
  const int shift = kMaxCodeBits - table_bits;
  uint32_t code = static_cast<uint32_t>(p - table) << shift;  // in units of 2^-16
  uint16_t* const left = set.TreeLeft.data();
  uint16_t* const right = set.TreeRight.data();
  auto new_node = [&, avail = static_cast<unsigned>(alphabet_size)]() mutable {
    left[avail] = right[avail] = 0;
    return avail++;
  };
  for (uint32_t end = group[kMaxCodeBits]; k < end; ++k) {
    const unsigned s = sorted[k];
    const int len = lengths[s];
    uint16_t& root = table[code >> shift];
    if (root == 0) root = PackTableEntry(new_node(), static_cast<unsigned>(table_bits));
    unsigned node = TableEntryValue(root);
    for (int depth = table_bits + 1;; ++depth) {
      const bool one = (code >> (kMaxCodeBits - depth)) & 1;
      uint16_t& child = one ? right[node] : left[node];
      if (depth == len) {
        child = static_cast<uint16_t>(s);
        break;
      }
      if (child == 0) child = static_cast<uint16_t>(new_node());
      node = child;
    }
    code += 1u << (kMaxCodeBits - len);
  }
}

void FillSingleSymbolTable(uint16_t* table, int table_bits, unsigned value) {
  std::fill(table, table + (std::size_t{1} << table_bits), PackTableEntry(value, 0));
}

}  // namespace bootleaf::lzh5
