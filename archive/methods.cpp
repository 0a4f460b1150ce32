/*
 * Looks up a method number's runner and coder pair by bounds-checked index into a constant table.
 */
#include "archive/methods.h"

#include <array>

#include "archive/format.h"
#include "archive/frame.h"

namespace bootleaf {
namespace {

// Indexed by method number, in step with kMethodIds.
constexpr std::array<TMethodCoders, kMethodIds.size()> kMethodTable = {{
    {TMethodRunner::Stored, nullptr, nullptr, false},
    {TMethodRunner::Frame, RunLengthDecode, RunLengthEncode, false},
    {TMethodRunner::Frame, ExpandLZH, CompressLZH, true},
    {TMethodRunner::Custom, nullptr, nullptr, false},
    {TMethodRunner::Frame, ExpandLZH5, CompressLZH5, true},
}};
// Default members leave runner None and both coders null, so CanExpand refuses such a number.
constexpr TMethodCoders kUnknownMethod{};

}  // namespace

// Both results have static storage, so the reference stays valid; 4 gives the LZH5 row.
const TMethodCoders& MethodCoders(uint8_t method) {
  return method < kMethodTable.size() ? kMethodTable[method] : kUnknownMethod;
}

}  // namespace bootleaf
