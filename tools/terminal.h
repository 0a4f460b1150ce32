// The archiver's console: a progress bar on a smart terminal, nothing of it anywhere else;
// questions only when a person is there to answer; names printed so that no byte of them can
// act on the terminal.
#pragma once

#include <cstdint>
#include <string>

namespace bootleaf {

// text with every control character, and the backslash, written as a C escape ("\n", "\033",
// "\\"), as `ls -b` and tar print names: a name from an archive can neither move the cursor nor
// forge a line of its own. UTF-8 stays as it is, except the C1 controls (U+0080 to U+009F).
std::string Escaped(const std::string& text);

class TConsole {
 public:
  // Decided once: standard error is a terminal, TERM is not "dumb", and not quiet.
  explicit TConsole(bool quiet);

  bool Quiet() const { return quiet_; }
  // Standard input and standard error are both terminals: someone can answer a question.
  bool Interactive() const { return interactive_; }
  // Redraws the bar for one entry; cheap when the value has not changed.
  void Progress(const std::string& name, int percent);
  // Clears the bar line, if one is shown.
  void EndProgress();
  // A line of normal output on standard output, unless quiet.
  void Line(const std::string& text);
  // A line on standard error ("parcel: " is the caller's), whether quiet or not.
  void Message(const std::string& text);
  // Prints prompt on standard error and reads one line of answer from standard input, without
  // its newline; empty at the end of input.
  std::string Ask(const std::string& prompt);

 private:
  bool smart_;
  bool quiet_;
  bool interactive_;
  bool bar_shown_ = false;
  int last_percent_ = -1;
  std::string last_name_;
};

// What to do with an output file that exists already: -f replaces it, --skip-existing keeps
// it; otherwise a person at the terminal is asked for each one (yes, no, all, none, quit), and
// anywhere else it is kept with one line naming it, a refusal the exit status reports.
class TOverwritePolicy {
 public:
  TOverwritePolicy(TConsole& console, bool overwrite, bool skip_existing)
      : console_(console), always_(overwrite), never_(skip_existing) {}
  // For a file that exists, named as the user reads its path: true to replace it, false to
  // keep it. Sets Quit() when the user asks to stop.
  bool MayReplace(const std::string& shown_path);
  bool Quit() const { return quit_; }
  int64_t Kept() const { return kept_; }
  int64_t Refused() const { return refused_; }

 private:
  TConsole& console_;
  bool always_;
  bool never_;
  bool quit_ = false;
  int64_t kept_ = 0;
  int64_t refused_ = 0;
};

}  // namespace bootleaf
