#include "tools/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bootleaf {

std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // Three digits every time, so a digit that follows in the name stays apart: byte 0x1B and then
  // "7" give "\0337".
  const auto octal = [&](unsigned char b) {
    char code[5];
    std::snprintf(code, sizeof code, "\\%03o", b);
    out += code;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    switch (b) {
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (b < 0x20 || b == 0x7F) {
      octal(b);
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      octal(b);  // a C1 control in UTF-8: both of its bytes
      octal(static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

TConsole::TConsole(bool quiet) : quiet_(quiet) {
  const char* term = std::getenv("TERM");
  smart_ = !quiet && ::isatty(STDERR_FILENO) && term != nullptr && std::strcmp(term, "dumb") != 0;
  interactive_ = ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO);
}

void TConsole::Progress(const std::string& name, int percent) {
  if (!smart_) return;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Both must match: the next entry may start at the percentage the last one ended on.
  if (percent == last_percent_ && name == last_name_) return;
  last_percent_ = percent;
  last_name_ = name;

  winsize ws{};
  int columns = 80;
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  // "name [#####.....] 100%": a bar of 30 cells; the name gets what is left of the line (at
  // least 8 cells), cut at its front when longer.
  const int bar = 30;
  // The 9 is " [", "] ", four cells of percentage and one spare, so the cursor does not wrap: 80
  // columns leave 41 for the name.
  int name_room = columns - bar - 9;
  std::string shown = name;
  if (name_room < 8) name_room = 8;
  if (static_cast<int>(shown.size()) > name_room) {
    // Counted in bytes, with 3 kept for the dots: 50 bytes in a room of 41 cut 12 and keep 38.
    std::size_t cut = shown.size() - static_cast<std::size_t>(name_room - 3);
    while (cut < shown.size() && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
      ++cut;  // not inside a UTF-8 sequence
    shown = "..." + shown.substr(cut);
  }
  // Rounds down, so 99 fills 29 cells and only 100 fills the bar.
  const int filled = percent * bar / 100;
  std::string line = "\r" + shown + " [" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(bar - filled), '.') + "] ";
  char pct[8];
  std::snprintf(pct, sizeof pct, "%3d%%", percent);
  line += pct;
  // Erases what a longer previous line left to the right.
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
  // No clamped percentage equals -1, so the next Progress call draws even if nothing changed.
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

namespace bootleaf {

void TConsole::Message(const std::string& text) {
  EndProgress();
  // Standard output goes first, to keep the order when both streams share a terminal.
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string TConsole::Ask(const std::string& prompt) {
  EndProgress();
  std::fflush(stdout);
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  std::string answer;
  // An int keeps EOF distinct from byte 0xFF.
  for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin))
    answer += static_cast<char>(c);
  return answer;
}

bool TOverwritePolicy::MayReplace(const std::string& shown_path) {
  if (always_) return true;
  if (never_) {
    ++kept_;
    return false;
  }
  if (!console_.Interactive()) {
    console_.Message("parcel: '" + shown_path +
                     "' exists; not overwritten (use -f to overwrite or --skip-existing)");
    ++refused_;
    return false;
  }
  for (;;) {
    const std::string answer = console_.Ask("parcel: overwrite '" + shown_path +
                                            "'? [y]es, [n]o, [A]ll, [N]one, [q]uit: ");
    if (answer == "y" || answer == "Y" || answer == "yes") return true;
    if (answer == "n" || answer == "no") return ++kept_, false;
    if (answer == "A" || answer == "all") return always_ = true;
    if (answer == "N" || answer == "none") {
      never_ = true;
      return ++kept_, false;
    }
    if (answer == "q" || answer == "quit" || std::feof(stdin)) {
      quit_ = true;
      return false;
    }
  }
}

}  // namespace bootleaf
