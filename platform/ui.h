// The window system as the bootstrapper sees it: one main window built from a description (its
// controls, font, colours, picture, icon and timer), modal message boxes, the message pump, the
// screen-wide busy cursor and the application's end.
//
// Backends, one folder each: platform/posix (drawn in the terminal when standard output is one,
// plain "CAPTION: TEXT" lines on standard error otherwise), platform/fake (records everything,
// virtual clock) and platform/win32 with real controls drawn from the same description.
//
// Everything runs on the program's one thread. The backend calls the program back (TWindowEvents)
// only from inside Run, ProcessMessages and WaitForMessage, as a window procedure would be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bootleaf {

// Colours as 0x00BBGGRR. With kSystemColor set, the low byte is the index of a system colour.
using TColor = uint32_t;
inline constexpr TColor kColorBlack = 0x000000;
inline constexpr TColor kColorWhite = 0xFFFFFF;
inline constexpr TColor kSystemColor = 0x80000000;
inline constexpr TColor kColorActiveCaption = kSystemColor | 2;  // the active title bar's colour

enum class TControlKind : uint8_t { Label, Picture, Gauge, Button };

// One control in client coordinates, pixels at the description's pixels_per_inch.
struct TControlDescription {
  int id = 0;  // what the operations below name the control by
  TControlKind kind = TControlKind::Label;
  std::string name;  // "Label1"
  int left = 0, top = 0, width = 0, height = 0;
  std::string text;                      // stored caption (button) or text (label), ANSI
  bool transparent = false;              // label: background shows through
  bool word_wrap = false;                // label
  bool auto_size = false;                // picture sizes itself to its image; label does not
  int tab_order = -1;                    // 0 is first; -1 no tab stop
  int min = 0, max = 100, position = 0;  // gauge range and start
  bool show_text = false;                // gauge: no percentage text when false
  TColor fore_color = kColorBlack;       // gauge bar
};

struct TFontDescription {
  std::string name;  // "MS Sans Serif"
  int height = 0;    // negative: character height in pixels (-11 is 8 points at 96 dpi)
  TColor color = kColorBlack;
  bool bold = false, italic = false;
};

struct TWindowDescription {
  std::string name;     // "Form1"
  std::string caption;  // as stored, ANSI
  int client_width = 0, client_height = 0;
  int pixels_per_inch = 96;
  int text_height = 13;
  bool fixed_dialog_frame = true;  // not resizable
  bool system_menu = true, minimize_box = false, maximize_box = false;
  bool centered = true;  // on the screen
  TColor background = kColorWhite;
  TFontDescription font;
  std::vector<TControlDescription> controls;
  std::vector<uint8_t> picture;  // BMP file image shown by the Picture control
  std::vector<uint8_t> icon;     // ICO file image of the program
  std::string timer_name;        // "Timer1"
  int timer_interval_ms = 0;
  bool timer_enabled = false;  // counting from the window's creation
};

// Message box flags and the answer, with the system's values.
inline constexpr uint16_t kMbOk = 0x00;
inline constexpr uint16_t kMbIconStop = 0x10;
inline constexpr uint16_t kMbIconExclamation = 0x30;
inline constexpr int kIdOk = 1;

// What the window system delivers to the program.
class TWindowEvents {
 public:
  virtual void TimerFired() = 0;
  // Delivered only while the button is enabled.
  virtual void ButtonClicked(int control_id) = 0;

 protected:
  ~TWindowEvents() = default;
};

class TUserInterface {
 public:
  virtual ~TUserInterface() = default;

  virtual void SetApplicationTitle(const std::string& title) = 0;
  virtual const std::string& ApplicationTitle() const = 0;

  // Builds the main window (not yet shown) and starts its timer. events is borrowed until
  // DestroyMainWindow. One main window per run.
  virtual void CreateMainWindow(const TWindowDescription& description, TWindowEvents& events) = 0;
  // Shows the main window, then handles messages until the end has been requested. Returns at
  // once when it already has been.
  virtual void Run() = 0;
  virtual void DestroyMainWindow() = 0;

  // Texts are ANSI; backends convert for their host.
  virtual void SetWindowCaption(const std::string& caption) = 0;
  virtual void SetLabelText(int control_id, const std::string& text) = 0;
  virtual void SetButtonCaption(int control_id, const std::string& caption) = 0;
  virtual void SetButtonEnabled(int control_id, bool enabled) = 0;
  // The gauge ignores a position outside its range and keeps its last valid one.
  void SetGaugePosition(int control_id, int64_t position) {
    if (position < 0 || position > 100) return;
    ApplyGaugePosition(control_id, static_cast<int>(position));
  }
  virtual void SetBusyCursor(bool busy) = 0;
  virtual void SetTimerEnabled(bool enabled) = 0;

  // Handles every message waiting and returns when none is left.
  virtual void ProcessMessages() = 0;
  // Returns when a message is waiting or max_milliseconds have passed, whichever is first,
  // without handling it. Lets loops that poll give the processor away between passes.
  virtual void WaitForMessage(int max_milliseconds) = 0;

  // Modal; returns when dismissed, with kIdOk.
  // (Not called MessageBox: <windows.h> makes that name a macro.)
  virtual int ShowMessageBox(const std::string& text, const std::string& caption,
                             uint16_t flags) = 0;
  // The application's general error report for a failure that escaped a handler.
  void ShowException(const std::string& message) {
    ShowMessageBox(message, ApplicationTitle(), kMbIconStop);
  }

  // Closing the main window ends the application, like a close from its system menu.
  virtual void CloseMainWindow() = 0;
  virtual void Terminate() = 0;
  virtual bool Terminated() const = 0;

 protected:
  virtual void ApplyGaugePosition(int control_id, int position) = 0;
};

}  // namespace bootleaf
