/*
 * Checks the text of shared options and settles the thread count; a jobs value left at 0 is
 * resolved by CompressionThreadsFor.
 */
#include "tools/jobs.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "archive/format.h"

namespace bootleaf {

// The callback keeps a reference to jobs, so that variable must outlive the parsing.
CLI::Option* AddJobsOption(CLI::App& command, int& jobs, const std::string& description) {
  // Taken as text: the library's own number check would print its range as floating point.
  return command
      .add_option_function<std::string>(
          "-j,--jobs",
          [&jobs](const std::string& text) {
            int value = 0;
            const char* end = text.data() + text.size();
            const auto [at, error] = std::from_chars(text.data(), end, value);
            // "4x" parses as 4 but stops short of end, so it is refused; jobs then keeps its
            // value.
            if (error != std::errc() || at != end || value < 1 || value > kMostJobs)
              throw CLI::ValidationError("-j takes 1 to " + std::to_string(kMostJobs));
            jobs = value;
          },
          description)
      ->type_name("N");
}

int CompressionThreadsFor(int jobs) {
  if (jobs > 0) return jobs;
  // hardware_concurrency may return 0 when unknown, which becomes 1.
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMostJobs);
}

std::optional<uint8_t> ParseMethod(const std::string& text) { return MethodFromName(text); }

}  // namespace bootleaf
