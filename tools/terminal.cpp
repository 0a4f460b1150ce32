#include "tools/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bootleaf {

TConsole::TConsole(bool quiet) : quiet_(quiet) {
  const char* term = std::getenv("TERM");
  smart_ = !quiet && ::isatty(STDERR_FILENO) && term != nullptr && std::strcmp(term, "dumb") != 0;
}

void TConsole::Progress(const std::string& name, int percent) {
  if (!smart_) return;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (percent == last_percent_ && name == last_name_) return;
  last_percent_ = percent;
  last_name_ = name;

  winsize ws{};
  int columns = 80;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  // "name [#####.....] 100%": the bar takes what the name leaves, at least 10 cells.
  const int bar = 30;
  int name_room = columns - bar - 9;
  std::string shown = name;
  if (name_room < 8) name_room = 8;
  if (static_cast<int>(shown.size()) > name_room)
    shown = "..." + shown.substr(shown.size() - static_cast<std::size_t>(name_room - 3));
  const int filled = percent * bar / 100;
  std::string line = "\r" + shown + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(bar - filled), '.') + "] ";
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", percent);
  line += pct;
  line += "\x1b[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  bar_shown_ = true;
}

void TConsole::EndProgress() {
  if (!bar_shown_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  bar_shown_ = false;
  last_percent_ = -1;
}

void TConsole::Line(const std::string& text) {
  if (quiet_) return;
  EndProgress();
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace bootleaf
