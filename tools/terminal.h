// The archiver's console: a progress bar on a smart terminal, nothing of it anywhere else.
#pragma once

#include <string>

namespace bootleaf {

class TConsole {
 public:
  // Decided once: standard error is a terminal, TERM is not "dumb", and not quiet.
  explicit TConsole(bool quiet);

  bool Smart() const { return smart_; }
  bool Quiet() const { return quiet_; }
  // Redraws the bar for one entry; cheap when the value has not changed.
  void Progress(const std::string& name, int percent);
  // Clears the bar line, if one is shown.
  void EndProgress();
  // A line of normal output on standard output, unless quiet.
  void Line(const std::string& text);

 private:
  bool smart_;
  bool quiet_;
  bool bar_shown_ = false;
  int last_percent_ = -1;
  std::string last_name_;
};

}  // namespace bootleaf
