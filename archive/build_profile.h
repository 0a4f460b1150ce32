// The engine's two builds. The installer stub carries the engine built for size: it must stay
// far below the 655,359 bytes its trailer can reach (budget 256 KB), and it only ever expands.
// The tools, the library and the tests build it for speed. One switch chooses, the CMake
// option BOOTLEAF_SIZE_PROFILE: it compiles for size (GCC -Os, clang -Oz) and defines the macro
// of the same name. The stub's own copies of the libraries are always built so, and so is every
// target of the Windows build. Both builds give the same bytes, events and failures: a left-out
// fast path always has a plain one beside it, which also runs in the speed build where the
// fast one stops. CI runs the engine's tests and fuzzers in both builds (scripts/size-test).
//
// What the size build leaves out:
// - the LH5 decoder (archive/lzh5/lzh5_decoder.cpp): the branch-free loop for blocks that mix
//   literals and matches, with its step table; the window on the stack, written out in long
//   runs; the fast loop's literal triples; the read-ahead of a block's code lengths
// - the LH5 tables (archive/lzh5/lzh5_tables.cpp): the count and sort of a code's lengths
//   stepping over eight zeros at a time
// - the LZH model (archive/lzh/lzh_model.h): the word compares of the update's scan and the
//   encoder's word stores
// - the frame (archive/frame.cpp): the byte sum's AVX2 loop (the SSE2 loop stays)
// - the run-length decoder (archive/runlength.cpp): literal stretches and runs copied straight
//   between the frame's buffers; the size build takes them through the byte calls
//
// Code tests "#if BOOTLEAF_SIZE_PROFILE"; a build without the switch leaves it 0 here.
#pragma once

#if !defined(BOOTLEAF_SIZE_PROFILE)
#define BOOTLEAF_SIZE_PROFILE 0
#endif
