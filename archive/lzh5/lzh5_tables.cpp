#include "archive/lzh5/lzh5_tables.h"

#include <algorithm>
#include <cstddef>

#include "archive/exceptions.h"

namespace bootleaf::lzh5 {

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
  set.BlockCodesLeft = 0;
  set.BitWindow = 0;
}

void ReleaseLZH5Tables(TLZH5WorkingSet& set) {
  set.TextWindow.Release();
  set.TreeLeft.Release();
  set.TreeRight.Release();
  set.AuxTable.Release();
  set.CharLengths.Release();
  set.CharTable.Release();
  set.DictLevel.Release();
  set.DictChildCount.Release();
  set.DictPosition.Release();
  set.DictParent.Release();
  set.DictPrev.Release();
  set.DictNext.Release();
  set.CodeBuffer.Release();
  set.CharFreq.Release();
  set.CharCodes.Release();
  set.AuxCodes.Release();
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
  for (int s = 0; s < alphabet_size; ++s) {
    if (lengths[s] > kMaxCodeBits) throw ELZHBadDecodeTable();
    ++count[lengths[s]];
  }
  uint32_t start[kMaxCodeBits + 2];
  uint32_t total = 0;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    start[len] = total;
    total += count[len] << (kMaxCodeBits - len);
  }
  start[kMaxCodeBits + 1] = total;
  if (total != 1u << kMaxCodeBits) throw ELZHBadDecodeTable();

  // From here on nothing can leave the tables. The codes of table_bits bits or fewer cover
  // table entries [0, first) exactly; every longer code starts in [first, 2^table_bits). A
  // complete code whose k long symbols hang below the table needs fewer than k inner nodes
  // (each subtree holds at least two leaves), so node numbers stay below 2 * alphabet_size.
  const int shift = kMaxCodeBits - table_bits;
  const uint32_t table_size = 1u << table_bits;
  const uint32_t first = start[table_bits + 1] >> shift;
  std::fill(table + first, table + table_size, uint16_t{0});

  uint16_t* const left = set.TreeLeft.data();
  uint16_t* const right = set.TreeRight.data();
  auto new_node = [&, avail = static_cast<unsigned>(alphabet_size)]() mutable {
    left[avail] = right[avail] = 0;
    return avail++;
  };
  for (int s = 0; s < alphabet_size; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    const uint32_t code = start[len];
    start[len] += 1u << (kMaxCodeBits - len);
    if (len <= table_bits) {
      std::fill(table + (code >> shift), table + (start[len] >> shift),
                PackTableEntry(static_cast<unsigned>(s), static_cast<unsigned>(len)));
      continue;
    }
    // Longer codes: the table entry names the root of a small tree for the remaining bits.
    // An entry or child of 0 is still empty; a leaf holding symbol 0 is never passed through,
    // as no code is the prefix of another.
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
  }
}

void FillSingleSymbolTable(uint16_t* table, int table_bits, unsigned value) {
  std::fill(table, table + (std::size_t{1} << table_bits), PackTableEntry(value, 0));
}

}  // namespace bootleaf::lzh5
