// The options both tools take alike: -j, the threads that compress, and the method names.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace bootleaf {

// The LZH coder runs at most 255 match threads beside the one that codes the symbols.
inline constexpr int kMostJobs = 256;

// Adds -j,--jobs N to command: jobs receives 1 to kMostJobs and stays 0 when the option is not
// given. Any other value is a usage error that reads "-j takes 1 to 256".
CLI::Option* AddJobsOption(CLI::App& command, int& jobs, const std::string& description);

// The threads to compress on for a jobs value: as many as the hardware runs when it is 0.
int CompressionThreadsFor(int jobs);

// Which methods a command codes with.
enum class TMethodChoice {
  Any,    // NON, RLE, LZH, LH5: an archive may hold stored entries
  Coded,  // RLE, LZH, LH5: raw streams, and installers, whose stored entries would go unchecked
};

// The method text names (a name in any letter case, or its number) when it is one of choice;
// empty otherwise. The custom method is never one: the tools have no coder for it.
std::optional<uint8_t> ParseMethod(const std::string& text, TMethodChoice choice);

// The names of choice for a message: "NON, RLE, LZH or LH5", "RLE, LZH or LH5".
std::string MethodChoices(TMethodChoice choice);

}  // namespace bootleaf
