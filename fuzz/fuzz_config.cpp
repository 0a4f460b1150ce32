// The installer's own file as the stub reads it: where the payload ends (a PE certificate table
// may follow it), the trailer, the ten texts and the two size texts. Every read must stay inside
// the file, and what is read must agree with the file and with the writer's side: the texts
// written again as a block read back the same, and a size that converts prints back to itself.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bootstrap/config_block.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "config: %s\n", what);
  std::abort();
}

void CheckSize(const std::string& text) {
  int32_t value = 0;
  try {
    value = bootleaf::StrToInt(text);
  } catch (const bootleaf::EConvertError&) {
    return;
  }
  if (bootleaf::StrToInt(std::to_string(value)) != value) Fail("a size does not print back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bootleaf;
  TBorrowedStream file(data, size);
  const int64_t length = static_cast<int64_t>(size);
  const TPayloadEnd end = FindPayloadEnd(file);
  if (end.position > length || end.position < 0) Fail("the payload ends outside the file");
  if (end.Signed()) {
    if (end.certificate_at + end.certificate_size != length)
      Fail("the certificate table does not end the file");
    if (end.position > end.certificate_at || end.certificate_at - end.position > 7)
      Fail("more than the alignment lies before the certificate table");
    for (int64_t i = end.position; i < end.certificate_at; ++i)
      if (data[i] != 0) Fail("the alignment holds a byte that is not 0");
  } else if (end.position != length) {
    Fail("an unsigned file's payload does not end with the file");
  }

  const TTrailer trailer = ReadTrailer(file, end);
  if (end.position >= kTrailerSize) {
    const uint8_t* t = data + end.position - kTrailerSize;
    if (trailer.b0 != t[0] || trailer.b1 != t[1] || trailer.b2 != t[2] || trailer.marker != t[3])
      Fail("the trailer is not the four bytes in front of the payload's end");
  } else if (trailer.Valid()) {
    Fail("a file too short for a trailer has one");
  }
  if (!trailer.Valid()) return 0;

  const int32_t block = trailer.BlockPosition();
  TConfigTexts texts;
  const int32_t payload_start = ReadConfigTexts(file, block, texts);
  std::size_t text_bytes = 0;
  for (int k = kCancelCaption; k <= kDataSizeText; ++k) {
    if (texts[k].size() > static_cast<std::size_t>(kMaxTextLength)) Fail("a text is too long");
    text_bytes += texts[k].size();
  }
  // Each text is its length byte and its characters; the block ends early only with the file.
  if (payload_start < block + 1 ||
      static_cast<int64_t>(payload_start) > std::max<int64_t>(length, int64_t{block} + 1))
    Fail("the payload starts outside the file");
  if (static_cast<std::size_t>(payload_start - block - 1) < text_bytes)
    Fail("the texts hold more than the block");
  if (payload_start < length &&
      static_cast<std::size_t>(payload_start - block - 1) != text_bytes + 10)
    Fail("a block inside the file is not its ten texts");

  // Written again as a block and read back: the same texts, the same length.
  const std::vector<uint8_t> again = BuildConfigBlock(texts);
  TBorrowedStream block_file(again.data(), again.size());
  TConfigTexts back;
  const int32_t back_end = ReadConfigTexts(block_file, 0, back);
  if (back != texts) Fail("the texts read back otherwise");
  if (static_cast<std::size_t>(back_end) != again.size()) Fail("the block reads back longer");

  CheckSize(texts[kArchiveSizeText]);
  CheckSize(texts[kDataSizeText]);
  return 0;
}
