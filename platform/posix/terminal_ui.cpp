// The terminal backend of the user interface: the window drawn with text cells, 6 x 13 pixels
// each (the font's average width and its text height), or plain lines when there is no terminal.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/codepage.h"
#include "platform/posix/host.h"

namespace bootleaf {
namespace {

// Turns a pixel-based window description into rows of text cells and runs a small message loop
// over them. The setters mostly only record state and mark it dirty; ProcessMessages and
// WaitForMessage then redraw once for however many changes piled up. Drawing goes from WindowLines
// (and BoxLines for a message box) to Show, which moves back over the previous drawing by the line
// count it remembered. Signals only raise a flag that the loop picks up. CreateMainWindow comes
// before Run, and DestroyMainWindow puts the signal actions back.
constexpr int kCellWidth = 6;
constexpr int kCellHeight = 13;

// The handler does nothing but set this flag, since little else may be done in a signal handler;
// ProcessMessages, WaitForMessage and ShowMessageBox look at it in normal flow.
volatile sig_atomic_t close_requested = 0;
void OnCloseSignal(int) { close_requested = 1; }
constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};
// Runs parallel to kCloseSignals: entry i holds the earlier action of signal i. A fourth signal
// needs a larger array here and a higher bound in the two loops that use it.
struct sigaction saved_actions[3];

// Monotonic, so setting the wall clock neither hastens nor delays the timer. Only differences
// between two results mean anything.
int64_t NowMilliseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A write may take only part of the text, so the loop goes on from the bytes already accepted.
// EINTR is an ordinary case here, because the close signals are installed without SA_RESTART.
void WriteAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to show it; the program goes on
    done += static_cast<std::size_t>(n);
  }
}

// Rounds to the nearest cell rather than down: with 6-pixel cells, 20 pixels give 23 / 6 = 3 and
// 21 give 24 / 6 = 4. A small control can come out as 0, which WindowLines raises to 1 for sizes.
int Cells(int pixels, int cell) { return (pixels + cell / 2) / cell; }

// Code points in UTF-8 text.
int Width(const std::string& utf8) {
  int n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are left out, so a two-byte letter counts
  // once.
  for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
  return n;
}

// The first count code points.
std::string Prefix(const std::string& utf8, int count) {
  std::size_t i = 0;
  for (int seen = 0; i < utf8.size(); ++i) {
    // Stops at the lead byte of the code point after the last wanted one, so a multi-byte
    // character is never cut. For "aéb" and 2 it stops at byte 3, where "b" begins.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return utf8.substr(0, i);
}

// Word-wrapped lines of at most width code points; line breaks in the text are kept.
std::vector<std::string> Wrap(const std::string& utf8, int width) {
  // The width must be at least 1: with 0, Prefix would take nothing from a long word and the loop
  // that breaks it would not end.
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison is <= so that empty text still yields one empty line, and text ending in a line
  // break yields an empty last line.
  while (start <= utf8.size()) {
    std::size_t end = utf8.find('\n', start);
    if (end == std::string::npos) end = utf8.size();
    std::string paragraph = utf8.substr(start, end - start);
    paragraph.erase(std::remove(paragraph.begin(), paragraph.end(), '\r'), paragraph.end());
    std::string line;
    std::size_t i = 0;
    while (i < paragraph.size()) {
      std::size_t word_end = paragraph.find(' ', i);
      if (word_end == std::string::npos) word_end = paragraph.size();
      std::string word = paragraph.substr(i, word_end - i);
      i = word_end + 1;
      // The 1 is the joining space: "aa bb" needs 2 + 1 + 2 = 5 code points, so it stays together
      // at width 5 and splits at width 4.
      if (!line.empty() && Width(line) + 1 + Width(word) > width) {
        lines.push_back(line);
        line.clear();
      }
      while (Width(word) > width) {  // a word longer than the line is broken
        if (!line.empty()) {
          lines.push_back(line);
          line.clear();
        }
        lines.push_back(Prefix(word, width));
        // The rest of the word goes round again, and what finally fits starts the next line:
        // "abcdefgh" at width 3 gives "abc" and "def", then "gh", which later words may join.
        word = word.substr(Prefix(word, width).size());
      }
      line += (line.empty() ? "" : " ") + word;
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A row of cells, each a glyph with its SGR style, rendered to one terminal line.
class TRow {
 public:
  // Cells that nothing is put in show the background style.
  TRow(int width, const std::string& background)
      : glyphs_(width, " "), styles_(width, background), background_(background) {}
  int Size() const { return static_cast<int>(glyphs_.size()); }
  void Put(int x, const std::string& glyph, const std::string& style = "") {
    // Cells outside the row are dropped, so callers may draw past either edge and be clipped.
    if (x < 0 || x >= Size()) return;
    glyphs_[x] = glyph;
    // An empty style means the row's background style, not the terminal's default.
    styles_[x] = style.empty() ? background_ : style;
  }
  void Text(int x, const std::string& utf8, int max_width, const std::string& style = "") {
    int col = 0;
    for (std::size_t i = 0; i < utf8.size() && col < max_width;) {
      std::size_t len = 1;
      // Gathers the continuation bytes behind a lead byte, so that a whole character lands in one
      // cell. This assumes characters one column wide.
      while (i + len < utf8.size() && (static_cast<unsigned char>(utf8[i + len]) & 0xC0) == 0x80)
        ++len;
      Put(x + col++, utf8.substr(i, len), style);
      i += len;
    }
  }
  std::string Render(bool colour) const {
    std::string out;
    std::string current;
    for (int i = 0; i < Size(); ++i) {
      // Escapes are written only where the style changes. The reset comes first because SGR
      // attributes add up: bold from one cell would otherwise carry over into the next.
      if (colour && styles_[i] != current) {
        out += "\x1b[0m";
        if (!styles_[i].empty()) out += "\x1b[" + styles_[i] + "m";
        current = styles_[i];
      }
      out += glyphs_[i];
    }
    // Without this the row's last style would run on into the frame character that WindowLines
    // appends.
    if (colour && !current.empty()) out += "\x1b[0m";
    return out;
  }

 private:
  std::vector<std::string> glyphs_;
  std::vector<std::string> styles_;
  std::string background_;
};

// 24-bit BMP pixels, bottom-up rows; white outside the image or when it is not one.
struct TPicture {
  // Borrowed, not copied: the vector must outlive this object. Null marks data that was not
  // accepted as a picture.
  const std::vector<uint8_t>* bytes = nullptr;
  int width = 0, height = 0;
  uint32_t offset = 0;

  explicit TPicture(const std::vector<uint8_t>& b) {
    const auto u32 = [&](std::size_t at) { return LoadLE32(b.data() + at); };
    // 54 bytes are the file header and the basic info header together, so the size test has to
    // come before the fixed-offset reads here and below.
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || b[28] != 24) return;
    bytes = &b;
    offset = u32(10);
    width = static_cast<int>(u32(18));
    height = static_cast<int>(u32(22));
  }
  void Rgb(int x, int y, int& r, int& g, int& bl) const {
    r = g = bl = 255;
    // A top-down bitmap has a negative height, which fails this test for any y, so such an image
    // comes out white.
    if (bytes == nullptr || x < 0 || y < 0 || x >= width || y >= height) return;
    // BMP rows are padded to a multiple of four bytes: 5 pixels are 15 bytes, stored as 16.
    const std::size_t row_bytes = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    // Rows are stored from the bottom up, so y = 0 is the last row in the data. Each pixel is
    // blue, green, red.
    const std::size_t at = offset + (height - 1 - y) * row_bytes + static_cast<std::size_t>(x) * 3;
    if (at + 2 >= bytes->size()) return;
    bl = (*bytes)[at];
    g = (*bytes)[at + 1];
    r = (*bytes)[at + 2];
  }
};

// left + middle + right, built by appending (GCC 12 warns falsely about "x" + string temporaries).
std::string Framed(const char* left, const std::string& middle, const char* right) {
  std::string s = left;
  s += middle;
  s += right;
  return s;
}

// Builds the SGR parameters of a 24-bit colour; the layer is "38" for the foreground or "48" for
// the background, so Rgb("38", 255, 0, 0) gives "38;2;255;0;0".
std::string Rgb(const char* layer, int r, int g, int b) {
  return std::string(layer) + ";2;" + std::to_string(r) + ";" + std::to_string(g) + ";" +
         std::to_string(b);
}

}  // namespace

TTerminalUserInterface::TTerminalUserInterface() {
  const char* term = std::getenv("TERM");
  drawing_ = ::isatty(STDOUT_FILENO) == 1 && term != nullptr && *term != '\0' &&
             std::strcmp(term, "dumb") != 0;
  const char* no_colour = std::getenv("NO_COLOR");
  colour_ = drawing_ && (no_colour == nullptr || *no_colour == '\0');
  // The first of these that is set and not empty decides alone, in the usual locale precedence:
  // LC_ALL=C turns unicode_ off even when LANG names UTF-8. The flag only governs the half-block
  // picture; text is written as UTF-8 either way.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') continue;
    unicode_ = std::strstr(v, "UTF-8") != nullptr || std::strstr(v, "utf8") != nullptr ||
               std::strstr(v, "utf-8") != nullptr;
    break;
  }
  // Needs both ends to be terminals: with standard input redirected the window is still drawn, but
  // no keys are read.
  keys_ = drawing_ && ::isatty(STDIN_FILENO) == 1;
}

TTerminalUserInterface::~TTerminalUserInterface() { DestroyMainWindow(); }

// The pointer leads into controls_ and is good only until CreateMainWindow refills that vector. An
// unknown id gives null, which the setters ignore.
TTerminalUserInterface::TControlState* TTerminalUserInterface::Control(int control_id) {
  for (TControlState& c : controls_)
    if (c.description.id == control_id) return &c;
  return nullptr;
}

void TTerminalUserInterface::CreateMainWindow(const TWindowDescription& description,
                                              TWindowEvents& events) {
  description_ = description;
  // Only the address is kept, so the events object must live until DestroyMainWindow clears it.
  events_ = &events;
  caption_ = description.caption;
  controls_.clear();
  for (const TControlDescription& c : description.controls) {
    TControlState state;
    state.description = c;
    state.text = c.text;
    state.position = c.position;
    controls_.push_back(state);
  }
  timer_enabled_ = description.timer_enabled;
  // The first interval runs from here, not from Run, so time spent in between counts towards it.
  timer_due_ms_ = NowMilliseconds() + description.timer_interval_ms;
  // The window is wider than the terminal: lines would wrap and could not be redrawn in place.
  winsize ws{};
  // The 2 columns are the frame: a client width of 300 pixels is 50 cells and needs 52 columns. A
  // reported width of 0 means the size is unknown, and drawing stays on.
  const int columns = Cells(description.client_width, kCellWidth) + 2;
  if (drawing_ && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col != 0 &&
      ws.ws_col < columns) {
    drawing_ = colour_ = keys_ = false;
  }
  // Drops a request left from an earlier window, which would otherwise close this one at once.
  close_requested = 0;
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait in poll ends at once
  // Must be paired with DestroyMainWindow: a second call without it would save our own handler as
  // the action to go back to.
  for (int i = 0; i < 3; ++i) sigaction(kCloseSignals[i], &action, &saved_actions[i]);
  signals_installed_ = true;
}

void TTerminalUserInterface::DestroyMainWindow() {
  // Makes a second call harmless, which the destructor relies on after an explicit
  // DestroyMainWindow.
  if (events_ == nullptr && !signals_installed_) return;
  if (drawing_ && shown_) {
    // Changes made since the last drawing would otherwise be lost, and the window left on the
    // terminal would show old text.
    if (dirty_) Draw();
    SetRawKeys(false);
    WriteAll(STDOUT_FILENO, "\x1b[?25h");  // the cursor again
  }
  if (signals_installed_) {
    for (int i = 0; i < 3; ++i) sigaction(kCloseSignals[i], &saved_actions[i], nullptr);
    signals_installed_ = false;
  }
  events_ = nullptr;
}

void TTerminalUserInterface::HandOverTerminal() {
  if (!drawing_ || !shown_) return;
  // Has to happen before the line count is cleared, so that the final state replaces the old
  // drawing instead of appearing below it.
  if (dirty_) Draw();
  SetRawKeys(false);
  WriteAll(STDOUT_FILENO, "\x1b[?25h");
  lines_on_screen_ = 0;  // whatever comes next is written below; never move back over it
}

void TTerminalUserInterface::SetRawKeys(bool raw) {
  if (!keys_ || raw == raw_) return;
  if (raw) {
    // Saved once, before our first change, so that restoring always goes back to the terminal as
    // it was found and not to settings of our own.
    if (!have_saved_termios_) {
      if (::tcgetattr(STDIN_FILENO, &saved_termios_) != 0) return;
      have_saved_termios_ = true;
    }
    termios t = saved_termios_;
    // Without ICANON a key arrives without Enter, and without ECHO typed characters do not spoil
    // the drawing.
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C closes
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0) raw_ = true;
  } else {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios_);
    raw_ = false;
  }
}

void TTerminalUserInterface::Run() {
  if (terminated_) return;
  shown_ = true;
  // Forces the first drawing in ProcessMessages even if nothing changed since the window was
  // created.
  dirty_ = true;
  if (drawing_) {
    WriteAll(STDOUT_FILENO, "\x1b[?25l");  // the window has no text cursor
    SetRawKeys(true);
  }
  while (!terminated_) {
    ProcessMessages();
    // A handler may have ended the program just now; without this test the loop would first wait
    // for up to a second.
    if (terminated_) break;
    WaitForMessage(1000);
  }
}

void TTerminalUserInterface::SetWindowCaption(const std::string& caption) {
  caption_ = caption;
  dirty_ = true;
}

void TTerminalUserInterface::SetLabelText(int control_id, const std::string& text) {
  if (TControlState* c = Control(control_id)) c->text = text;
  dirty_ = true;
}

void TTerminalUserInterface::SetButtonCaption(int control_id, const std::string& caption) {
  if (TControlState* c = Control(control_id)) c->text = caption;
  dirty_ = true;
}

void TTerminalUserInterface::SetButtonEnabled(int control_id, bool enabled) {
  if (TControlState* c = Control(control_id)) c->enabled = enabled;
  dirty_ = true;
}

void TTerminalUserInterface::ApplyGaugePosition(int control_id, int position) {
  TControlState* c = Control(control_id);
  // An unchanged position causes no redraw, which matters when progress is reported far more often
  // than the bar moves.
  if (c == nullptr || c->position == position) return;
  c->position = position;
  dirty_ = true;
}

void TTerminalUserInterface::SetBusyCursor(bool busy) {
  busy_ = busy;
  dirty_ = true;
}

void TTerminalUserInterface::SetTimerEnabled(bool enabled) {
  // Only a change from off to on starts a fresh interval; enabling a running timer leaves its due
  // time alone.
  if (enabled && !timer_enabled_)
    timer_due_ms_ = NowMilliseconds() + description_.timer_interval_ms;
  timer_enabled_ = enabled;
}

int64_t TTerminalUserInterface::MillisecondsToTimer() const {
  // -1 means there is no timer to wait for, as distinct from 0 for one that is already due.
  if (!timer_enabled_ || events_ == nullptr) return -1;
  return std::max<int64_t>(0, timer_due_ms_ - NowMilliseconds());
}

bool TTerminalUserInterface::ReadKeys() {
  if (!keys_) return false;
  bool pressed = false;
  // Drains all waiting input, so a burst of keys, or the several bytes an arrow key sends, counts
  // as one press.
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
    char buffer[64];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      // At end of input, poll would keep reporting the stream as readable and WaitForMessage would
      // return at once each time; from here on it is no longer polled.
      keys_ = false;  // the terminal went away
      break;
    }
    pressed = true;
  }
  return pressed;
}

void TTerminalUserInterface::ProcessMessages() {
  // Handles one event per round and starts over, so a close request is seen before further keys,
  // and keys before the timer. It ends when none of the three is pending, and only then draws.
  for (;;) {
    if (close_requested) {
      close_requested = 0;
      CloseMainWindow();
      continue;
    }
    if (ReadKeys()) {
      // A key press is a click on the window's button, while that is enabled.
      for (const TControlState& c : controls_) {
        if (c.description.kind != TControlKind::Button || !c.enabled || events_ == nullptr)
          continue;
        events_->ButtonClicked(c.description.id);
        break;
      }
      continue;
    }
    if (events_ != nullptr && timer_enabled_ && NowMilliseconds() >= timer_due_ms_) {
      // Moved on by one interval rather than set from the current time, so missed periods are made
      // up: due at 1000 with an interval of 50, at 1120 it fires three times and is next due at
      // 1150. It is done before the call because the handler may restart the timer and set a due
      // time of its own.
      timer_due_ms_ += description_.timer_interval_ms;
      events_->TimerFired();
      continue;
    }
    break;
  }
  if (dirty_) Draw();
}

void TTerminalUserInterface::WaitForMessage(int max_milliseconds) {
  if (close_requested) return;
  // Pending changes must reach the screen before the wait, which may last the whole timeout.
  if (dirty_) Draw();
  int64_t timeout = max_milliseconds;
  const int64_t to_timer = MillisecondsToTimer();
  // The wait is cut short for the timer: with a limit of 1000 and 300 left, it lasts at most 300
  // milliseconds.
  if (to_timer >= 0 && to_timer < timeout) timeout = to_timer;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  ::poll(keys_ ? &p : nullptr, keys_ ? 1 : 0, static_cast<int>(timeout));  // EINTR ends it too
}

std::vector<std::string> TTerminalUserInterface::WindowLines() const {
  const int width = Cells(description_.client_width, kCellWidth);
  const int height = Cells(description_.client_height, kCellHeight);
  const std::string bright = colour_ ? "47;30" : "";  // black on the window's white
  // Controls are painted onto these rows in order, so a later one covers an earlier one where they
  // overlap.
  std::vector<TRow> rows(height, TRow(width, bright));

  for (const TControlState& c : controls_) {
    const TControlDescription& d = c.description;
    const int x = Cells(d.left, kCellWidth), y = Cells(d.top, kCellHeight);
    const int w = std::max(1, Cells(d.width, kCellWidth));
    const int h = std::max(1, Cells(d.height, kCellHeight));
    switch (d.kind) {
      case TControlKind::Label: {
        const std::vector<std::string> lines = Wrap(AnsiToUtf8(c.text), w);
        // Text that needs more lines than the label or the window has is cut off at the bottom.
        for (int i = 0; i < h && i < static_cast<int>(lines.size()) && y + i < height; ++i)
          rows[y + i].Text(x, lines[i], w, bright);
        break;
      }
      case TControlKind::Picture: {
        // Two picture rows per cell: the upper half block in the upper colour.
        if (!colour_ || !unicode_) break;
        const TPicture picture(description_.picture);
        if (picture.bytes == nullptr) break;
        for (int cy = 0; cy < h && y + cy < height; ++cy) {
          for (int cx = 0; cx < w; ++cx) {
            int r1, g1, b1, r2, g2, b2;
            // Samples the middle of the cell: a picture 40 pixels wide on 2 cells is read at x =
            // 10 and 30. Vertically the two samples lie at a quarter and three quarters of the
            // cell.
            const int px = (2 * cx + 1) * picture.width / (2 * w);
            picture.Rgb(px, (4 * cy + 1) * picture.height / (4 * h), r1, g1, b1);
            picture.Rgb(px, (4 * cy + 3) * picture.height / (4 * h), r2, g2, b2);
            // The glyph is the upper half block: the foreground colours its upper half and the
            // background shows through as the lower one.
            rows[y + cy].Put(x + cx, "\xE2\x96\x80",
                             Rgb("38", r1, g1, b1) + ";" + Rgb("48", r2, g2, b2));
          }
        }
        break;
      }
      case TControlKind::Gauge: {
        // The two brackets and at least one cell between them need a width of 3.
        if (y >= height || w < 3) break;
        const int inside = w - 2;
        // Rounds to the nearest cell: position 55 with 30 cells inside gives (1650 + 50) / 100 =
        // 17.
        const int filled = (c.position * inside + 50) / 100;
        rows[y].Put(x, "[", bright);
        // In colour, the filled cells are blue on blue, so the "#" vanishes into a solid bar;
        // without colour it is what shows the progress.
        for (int i = 0; i < inside; ++i)
          rows[y].Put(x + 1 + i, i < filled ? "#" : " ",
                      colour_ ? (i < filled ? "44;34" : "47") : "");
        rows[y].Put(x + 1 + inside, "]", bright);
        break;
      }
      case TControlKind::Button: {
        if (y >= height) break;
        const std::string caption = AnsiToUtf8(c.text);
        // The brackets turn into parentheses when the button is disabled, so the state can be told
        // without colour.
        const std::string face = Framed(c.enabled ? "[ " : "( ", caption, c.enabled ? " ]" : " )");
        // Centres the face: "[ OK ]" is 6 cells, so in a 14-cell button it starts 4 cells in. A
        // face wider than the button starts at its left edge and is cut to its width.
        const int x0 = x + std::max(0, (w - Width(face)) / 2);
        rows[y].Text(x0, face, w, colour_ ? (c.enabled ? "1;7" : "2;47") : "");
        break;
      }
    }
  }

  std::vector<std::string> lines;
  std::string title = Framed("+- ", Prefix(AnsiToUtf8(caption_), width - 10), " ");
  const std::string busy = busy_ ? " [busy] -+" : "-+";
  while (Width(title) + Width(busy) < width + 2) title += "-";
  lines.push_back(title + busy);
  for (const TRow& row : rows) lines.push_back(Framed("|", row.Render(colour_), "|"));
  lines.push_back(Framed("+", std::string(static_cast<std::size_t>(width), '-'), "+"));
  return lines;
}

std::vector<std::string> TTerminalUserInterface::BoxLines(const std::string& text,
                                                          const std::string& caption,
                                                          uint16_t flags) const {
  const int width = Cells(description_.client_width, kCellWidth);
  std::vector<std::string> lines;
  std::string title = Framed("+- ", Prefix(AnsiToUtf8(caption), width - 4), " ");
  while (Width(title) < width + 1) title += "-";
  lines.push_back(title + "+");
  // Only the icon bits of the flags are looked at; other icons, or none, get no mark.
  const char* icon = (flags & 0x70) == kMbIconExclamation ? "! "
                     : (flags & 0x70) == kMbIconStop      ? "X "
                                                          : "";
  // Two columns are kept for the left border and its space. With the padding and the right border,
  // each line comes to width + 2, like the window above it.
  for (const std::string& l : Wrap(icon + AnsiToUtf8(text), width - 2)) {
    std::string line = Framed("| ", l, "");
    while (Width(line) < width + 1) line += " ";
    lines.push_back(line + "|");
  }
  std::string ok = "[ OK ]";
  // Centres the 6 cells of the button: at width 50 there are 22 spaces on each side, and at an odd
  // width the extra one goes to the right.
  std::string button = std::string(static_cast<std::size_t>((width - 6) / 2), ' ') + ok;
  while (Width(button) < width) button += " ";
  lines.push_back(Framed("|", button, "|"));
  lines.push_back(Framed("+", std::string(static_cast<std::size_t>(width), '-'), "+"));
  return lines;
}

void TTerminalUserInterface::Show(const std::vector<std::string>& lines) {
  std::string out;
  // Each line ends in a line break, so the cursor rests just below the drawing and going up by the
  // line count reaches its first line. This holds only while no line wraps.
  if (lines_on_screen_ > 0) out += "\r\x1b[" + std::to_string(lines_on_screen_) + "A";
  // Erases from there to the end of the screen, so a shorter drawing leaves nothing of a taller
  // one behind, such as a dismissed message box.
  out += "\x1b[J";
  for (const std::string& line : lines) out += line + "\r\n";
  WriteAll(STDOUT_FILENO, out);
  lines_on_screen_ = static_cast<int>(lines.size());
}

void TTerminalUserInterface::Draw() {
  dirty_ = false;
  // Before Run the request is dropped, not kept; Run marks the window dirty again.
  if (!drawing_ || !shown_) return;
  Show(WindowLines());
}

int TTerminalUserInterface::ShowMessageBox(const std::string& text, const std::string& caption,
                                           uint16_t flags) {
  if (!drawing_) {
    WriteAll(STDERR_FILENO, AnsiToUtf8(caption) + ": " + AnsiToUtf8(text) + "\n");
    return kIdOk;
  }
  // The box is drawn below the window as part of one drawing, so the next Show moves back over
  // both.
  std::vector<std::string> lines = shown_ ? WindowLines() : std::vector<std::string>();
  const std::vector<std::string> box = BoxLines(text, caption, flags);
  lines.insert(lines.end(), box.begin(), box.end());
  Show(lines);
  // Modal: only Enter (or the terminal going away, or a close signal) dismisses it.
  const bool was_raw = raw_;
  SetRawKeys(true);
  // A close signal ends the wait but leaves the flag set, so ProcessMessages still closes the
  // window afterwards. No timer events are delivered in here.
  while (keys_ && !close_requested) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) continue;  // a signal: see close_requested
    char c = 0;
    // Read one byte at a time, so that whatever follows Enter stays in the input for later.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) {
      keys_ = false;
      break;
    }
    if (c == '\r' || c == '\n') break;
  }
  // A box shown before Run, or after HandOverTerminal, found the terminal in its own mode and goes
  // back to it.
  SetRawKeys(was_raw);
  // Redraws the window without the box; if there is no window yet, the empty list just erases the
  // box.
  if (shown_)
    Show(WindowLines());
  else
    Show({});
  dirty_ = false;
  return kIdOk;
}

}  // namespace bootleaf
