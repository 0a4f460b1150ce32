// -j, the threads that compress, as both tools take it.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace bootleaf {

// The LZH coder runs at most 255 match threads beside the one that codes the symbols.
inline constexpr int kMostJobs = 256;

// Adds -j,--jobs N to command: jobs receives 1 to kMostJobs and stays 0 when the option is not
// given. Any other value is a usage error that reads "-j takes 1 to 256".
CLI::Option* AddJobsOption(CLI::App& command, int& jobs, const std::string& description);

// The threads to compress on for a jobs value: when it is 0, the CPUs this process may use, at
// most where more threads stop helping (DefaultCompressionThreads).
int CompressionThreadsFor(int jobs);

}  // namespace bootleaf
