#include "archive/lzh5/lzh5_tables.h"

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

void BuildDecodeTable(TLZH5WorkingSet&, int, const uint8_t*, int, uint16_t*, int) {
  throw ELZHBadDecodeTable();  // not written yet
}

}  // namespace bootleaf::lzh5
