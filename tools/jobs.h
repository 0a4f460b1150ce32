// The options both tools take alike: -j, the threads that compress, and the method's name.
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

// A method by its identifier in any letter case ("lh5") or its number ("4"); empty for any other
// text and for the custom method, which needs the application's handlers. Each tool then
// refuses what it cannot write.
std::optional<uint8_t> ParseMethod(const std::string& text);

}  // namespace bootleaf
