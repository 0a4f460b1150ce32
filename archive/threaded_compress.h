// Compression with the match finding spread over threads (methods 2 and 4; for LZH5 also the
// trees and bits of its blocks). The streams are byte for byte those of the single-threaded
// coders, and the frame fetches, fires its progress event, honours a stop request and runs out
// of allowance exactly where it does for them; only the source is read ahead of the frame, so
// that the threads can look ahead of it (LZH5: through a window of a few megabytes, whatever
// the input's size; LZH: all of an input of up to 16 MB, a larger one is coded on the calling
// thread), and LZH5's blocks reach the destination later.
#pragma once

#include <cstdint>

#include "archive/frame.h"
#include "platform/stream.h"

namespace bootleaf {

// What a threaded run did, for tests: chunks, chunks whose warm-up missed the real tree, and
// the offsets the real tree then ran to catch up.
struct TAheadStats {
  uint32_t chunks = 0;
  uint32_t redone = 0;
  uint64_t redone_offsets = 0;
};

// How the input is cut. Zero picks a default; tests force small values so that every
// hand-over path runs.
struct TChunkPlan {
  uint32_t chunk_bytes = 0;    // LZH5: offsets per chunk
  uint32_t warm_up_bytes = 0;  // LZH5: offsets a thread runs before its chunk to build its tree
  // LZH: inputs shorter than this are coded on the calling thread alone.
  uint32_t smallest_input = 64 * 1024;
  // LZH5: threads that code the blocks once their codes are fixed (-1: none, the encoder codes
  // each), and blocks handed to them at most before the oldest is appended.
  int block_threads = 0;
  int blocks_in_flight = 0;
  TAheadStats* stats = nullptr;  // filled after a run on threads when given
};

// The LZH5 chunking for horizon offsets on threads; chunk_bytes 0 when threads would not help.
TChunkPlan PlanChunks(const TChunkPlan& asked, uint32_t horizon, int threads);

// The coders, given the input the frame will deliver (all of it, in memory).
void CompressLZHAhead(TFrame& frame, const uint8_t* input, uint32_t size, int threads,
                      const TChunkPlan& plan);
void CompressLZH5Ahead(TFrame& frame, const uint8_t* input, uint32_t size, int threads,
                       const TChunkPlan& plan);

// What ProcessStream calls to compress with CompressionThreads > 1: CompressOnThreads in the
// engine, null in the installer stub's copy (which never compresses and links no threads).
// stopped receives, also when the coder raises, whether the progress handler asked to stop.
using TThreadedCompressor = int32_t (*)(TStream& dest, TStream& source, const TFrame::Setup& setup,
                                        uint8_t method, int threads, int32_t& checksum,
                                        bool& stopped);
TThreadedCompressor ThreadedCompressor();

// The threads a tool compresses on when not told: one per CPU this process may run on (its
// affinity, which taskset or a container may narrow), at most kMostUsefulThreads.
// On 15 cores, 256 MB of /usr/lib files: LZH5 took 1.55 s at 8 threads and as long at 10, 12
// and 15; LZH no less from 6 on.
inline constexpr int kMostUsefulThreads = 8;
int DefaultCompressionThreads();

// ProcessStream's compressing side for method 2 or 4 on threads: reads ahead of the frame
// through a ring of bounded size (LZH from a source that cannot seek: all of it, up to 16 MB),
// runs the frame over what was read, and leaves source where the frame stopped fetching.
// Either method runs on at most 16 threads: more find no more.
int32_t CompressOnThreads(TStream& dest, TStream& source, const TFrame::Setup& setup,
                          uint8_t method, int threads, int32_t& checksum, bool& stopped);

// CompressOnThreads for method 2 from a source that can seek: the input goes through a ring of
// window_bytes (a power of two, at least 1 MiB), so that memory does not grow with it; the
// source is read again from where it stood should a stop or an early end make the encoder
// rebuild its tree. threads <= 1 codes on the calling thread.
int32_t CompressLZHOnThreads(TStream& dest, TStream& source, const TFrame::Setup& setup,
                             int threads, uint32_t window_bytes, int32_t& checksum, bool& stopped);

}  // namespace bootleaf
