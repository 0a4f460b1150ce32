// The main window with real Windows controls, the message loop and message boxes.
#include <algorithm>
#include <cstring>

#include "platform/win32/host.h"

namespace bootleaf {
namespace {

constexpr char kWindowClass[] = "TForm1";
constexpr UINT_PTR kTimerId = 1;
// Child ids are the control ids moved past IDOK and IDCANCEL, which the dialog keys send.
constexpr int kFirstChildId = 100;

COLORREF ColorOf(TColor color) {
  if ((color & kSystemColor) != 0) return ::GetSysColor(static_cast<int>(color & 0xFF));
  return static_cast<COLORREF>(color & 0xFFFFFF);
}

void RegisterWindowClass(HINSTANCE instance, WNDPROC procedure) {
  WNDCLASSEXA c{};
  if (::GetClassInfoExA(instance, kWindowClass, &c)) return;
  c.cbSize = sizeof c;
  c.style = CS_DBLCLKS;
  c.lpfnWndProc = procedure;
  c.hInstance = instance;
  c.hCursor = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  c.lpszClassName = kWindowClass;  // the background is painted on WM_ERASEBKGND
  ::RegisterClassExA(&c);
}

// A bitmap from a BMP file image (file header, info header, colours, pixels).
HBITMAP BitmapFromFileImage(const std::vector<uint8_t>& image) {
  constexpr std::size_t kFileHeader = 14;
  if (image.size() < kFileHeader + sizeof(BITMAPINFOHEADER) || image[0] != 'B' || image[1] != 'M')
    return nullptr;
  uint32_t bits_offset = 0;
  std::memcpy(&bits_offset, image.data() + 10, 4);
  if (bits_offset >= image.size()) return nullptr;
  const auto* info = reinterpret_cast<const BITMAPINFO*>(image.data() + kFileHeader);
  HDC screen = ::GetDC(nullptr);
  HBITMAP bitmap = ::CreateDIBitmap(screen, &info->bmiHeader, CBM_INIT, image.data() + bits_offset,
                                    info, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  return bitmap;
}

// A copy of bitmap drawn at width x height; the original is released.
HBITMAP ScaledBitmap(HBITMAP bitmap, int width, int height) {
  BITMAP b{};
  if (!::GetObjectA(bitmap, sizeof b, &b) || (b.bmWidth == width && b.bmHeight == height))
    return bitmap;
  HDC screen = ::GetDC(nullptr);
  HDC from = ::CreateCompatibleDC(screen);
  HDC to = ::CreateCompatibleDC(screen);
  HBITMAP scaled = ::CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old_from = ::SelectObject(from, bitmap);
  HGDIOBJ old_to = ::SelectObject(to, scaled);
  ::SetStretchBltMode(to, HALFTONE);
  ::SetBrushOrgEx(to, 0, 0, nullptr);
  ::StretchBlt(to, 0, 0, width, height, from, 0, 0, b.bmWidth, b.bmHeight, SRCCOPY);
  ::SelectObject(from, old_from);
  ::SelectObject(to, old_to);
  ::DeleteDC(from);
  ::DeleteDC(to);
  ::ReleaseDC(nullptr, screen);
  ::DeleteObject(bitmap);
  return scaled;
}

// The icon of an ICO file image, its first entry at size x size.
HICON IconFromFileImage(const std::vector<uint8_t>& image, int size) {
  constexpr std::size_t kDirectory = 6, kEntry = 16;
  if (image.size() < kDirectory + kEntry) return nullptr;
  uint32_t bytes = 0, offset = 0;
  std::memcpy(&bytes, image.data() + kDirectory + 8, 4);
  std::memcpy(&offset, image.data() + kDirectory + 12, 4);
  if (offset > image.size() || bytes > image.size() - offset) return nullptr;
  return ::CreateIconFromResourceEx(const_cast<uint8_t*>(image.data() + offset), bytes, TRUE,
                                    0x00030000, size, size, LR_DEFAULTCOLOR);
}

// A progress bar that follows the visual style draws its own colours and ignores the bar
// colour; the gauge's colour is part of the window's description, so the style is switched
// off for it. uxtheme is looked up rather than linked: systems without it draw classically.
void DisableVisualStyle(HWND control) {
  HMODULE uxtheme = ::LoadLibraryA("uxtheme.dll");
  if (uxtheme == nullptr) return;
  using SetWindowThemeFunction = HRESULT(WINAPI*)(HWND, LPCWSTR, LPCWSTR);
  const auto set_window_theme =
      reinterpret_cast<SetWindowThemeFunction>(  // through void (*)(), the generic function type
          reinterpret_cast<void (*)()>(::GetProcAddress(uxtheme, "SetWindowTheme")));
  if (set_window_theme != nullptr) set_window_theme(control, L"", L"");
  // uxtheme stays loaded: the control keeps using it.
}

}  // namespace

TWin32UserInterface::TWin32UserInterface(HINSTANCE instance, int show_command)
    : instance_(instance), show_command_(show_command) {
  INITCOMMONCONTROLSEX common{sizeof common, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&common);
  RegisterWindowClass(instance_, &TWin32UserInterface::WindowProcedure);
}

TWin32UserInterface::~TWin32UserInterface() { DestroyMainWindow(); }

int TWin32UserInterface::Scale(int design_pixels) const {
  return ::MulDiv(design_pixels, dpi_,
                  description_.pixels_per_inch > 0 ? description_.pixels_per_inch : 96);
}

void TWin32UserInterface::CreateMainWindow(const TWindowDescription& description,
                                           TWindowEvents& events) {
  DestroyMainWindow();
  description_ = description;
  events_ = &events;
  HDC screen = ::GetDC(nullptr);
  dpi_ = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  if (dpi_ <= 0) dpi_ = 96;

  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_CLIPCHILDREN;
  DWORD ex_style = WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;
  if (description.system_menu) style |= WS_SYSMENU;
  if (description.minimize_box) style |= WS_MINIMIZEBOX;
  if (description.maximize_box) style |= WS_MAXIMIZEBOX;
  if (description.fixed_dialog_frame)
    ex_style |= WS_EX_DLGMODALFRAME;  // no caption icon
  else
    style |= WS_THICKFRAME;
  RECT frame{0, 0, Scale(description.client_width), Scale(description.client_height)};
  ::AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (description.centered) {
    x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  }
  window_ = ::CreateWindowExA(ex_style, kWindowClass, description.caption.c_str(), style, x, y,
                              width, height, nullptr, nullptr, instance_, this);
  if (window_ == nullptr) return;

  if (description.system_menu && description.fixed_dialog_frame) {
    // A window that cannot change its size offers only Move and Close.
    HMENU menu = ::GetSystemMenu(window_, FALSE);
    for (UINT command : {SC_RESTORE, SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE})
      ::DeleteMenu(menu, command, MF_BYCOMMAND);
  }
  background_ = ::CreateSolidBrush(ColorOf(description.background));
  const TFontDescription& f = description.font;
  font_ = ::CreateFontA(Scale(f.height), 0, 0, 0, f.bold ? FW_BOLD : FW_NORMAL, f.italic, FALSE,
                        FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                        DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, f.name.c_str());
  LoadIcons();

  for (const TControlDescription& c : description.controls) controls_.push_back({c, nullptr});
  for (TControl& c : controls_) c.window = CreateControl(c.description);
  // Tab order: the tab stops come first among the children, lowest tab order first.
  std::vector<const TControl*> stops;
  for (const TControl& c : controls_)
    if (c.description.tab_order >= 0 && c.window != nullptr) stops.push_back(&c);
  std::sort(stops.begin(), stops.end(), [](const TControl* a, const TControl* b) {
    return a->description.tab_order > b->description.tab_order;
  });
  for (const TControl* c : stops)
    ::SetWindowPos(c->window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (!stops.empty()) focus_ = stops.back()->window;

  timer_enabled_ = description.timer_enabled;
  if (timer_enabled_) StartTimer();
}

HWND TWin32UserInterface::CreateControl(const TControlDescription& c) {
  const char* window_class = "STATIC";
  DWORD style = WS_CHILD | WS_VISIBLE;
  DWORD ex_style = 0;
  int width = Scale(c.width), height = Scale(c.height);
  HBITMAP picture = nullptr;
  switch (c.kind) {
    case TControlKind::Label:
      // Fixed size; the text is shown as configured, "&" included.
      style |= (c.word_wrap ? SS_LEFT : SS_LEFTNOWORDWRAP) | SS_NOPREFIX;
      break;
    case TControlKind::Picture:
      style |= SS_BITMAP;  // a bitmap static takes the size of its bitmap
      picture = LoadPicture(c);
      if (picture != nullptr) {
        BITMAP b{};
        ::GetObjectA(picture, sizeof b, &b);
        width = b.bmWidth;
        height = b.bmHeight;
      }
      break;
    case TControlKind::Gauge:
      window_class = PROGRESS_CLASSA;
      style |= PBS_SMOOTH | WS_BORDER;
      break;
    case TControlKind::Button:
      window_class = "BUTTON";
      style |= BS_PUSHBUTTON;
      break;
  }
  if (c.tab_order >= 0) style |= WS_TABSTOP;
  HWND control = ::CreateWindowExA(
      ex_style, window_class, c.kind == TControlKind::Picture ? "" : c.text.c_str(), style,
      Scale(c.left), Scale(c.top), width, height, window_,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstChildId + c.id)), instance_, nullptr);
  if (control == nullptr) {
    if (picture != nullptr) ::DeleteObject(picture);
    return nullptr;
  }
  ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  switch (c.kind) {
    case TControlKind::Picture:
      if (picture != nullptr) {
        if (picture_ != nullptr) ::DeleteObject(picture_);
        picture_ = picture;
        ::SendMessageA(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture));
      }
      break;
    case TControlKind::Gauge:
      DisableVisualStyle(control);
      ::SendMessageA(control, PBM_SETRANGE32, static_cast<WPARAM>(c.min), c.max);
      ::SendMessageA(control, PBM_SETPOS, static_cast<WPARAM>(c.position), 0);
      ::SendMessageA(control, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(ColorOf(c.fore_color)));
      ::SendMessageA(control, PBM_SETBKCOLOR, 0,
                     static_cast<LPARAM>(ColorOf(description_.background)));
      break;
    default:
      break;
  }
  return control;
}

HBITMAP TWin32UserInterface::LoadPicture(const TControlDescription& c) {
  // The picture stored as the program's bitmap resource of the control's name; the
  // description's copy when the program carries none (test programs).
  auto bitmap = static_cast<HBITMAP>(
      ::LoadImageA(instance_, c.name.c_str(), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
  if (bitmap == nullptr) bitmap = BitmapFromFileImage(description_.picture);
  if (bitmap == nullptr) return nullptr;
  BITMAP b{};
  ::GetObjectA(bitmap, sizeof b, &b);
  // The picture grows with the text, as the window does.
  return ScaledBitmap(bitmap, Scale(b.bmWidth), Scale(b.bmHeight));
}

void TWin32UserInterface::LoadIcons() {
  const int big = ::GetSystemMetrics(SM_CXICON), small = ::GetSystemMetrics(SM_CXSMICON);
  for (auto [icon, size] : {std::pair<HICON*, int>{&icon_, big}, {&small_icon_, small}}) {
    *icon = static_cast<HICON>(
        ::LoadImageA(instance_, MAKEINTRESOURCEA(1), IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
    if (*icon == nullptr) *icon = IconFromFileImage(description_.icon, size);
  }
  if (icon_ != nullptr)
    ::SendMessageA(window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
  if (small_icon_ != nullptr)
    ::SendMessageA(window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon_));
}

void TWin32UserInterface::StartTimer() {
  if (window_ != nullptr)
    ::SetTimer(window_, kTimerId, static_cast<UINT>(std::max(description_.timer_interval_ms, 1)),
               nullptr);
}

void TWin32UserInterface::DestroyMainWindow() {
  if (window_ != nullptr) {
    ::KillTimer(window_, kTimerId);
    HWND w = window_;
    window_ = nullptr;  // nothing reaches the handlers from here on
    ::DestroyWindow(w);
  }
  events_ = nullptr;
  controls_.clear();
  focus_ = nullptr;
  for (HGDIOBJ* object :
       {reinterpret_cast<HGDIOBJ*>(&font_), reinterpret_cast<HGDIOBJ*>(&background_),
        reinterpret_cast<HGDIOBJ*>(&picture_)}) {
    if (*object != nullptr) ::DeleteObject(*object);
    *object = nullptr;
  }
  for (HICON* icon : {&icon_, &small_icon_}) {
    if (*icon != nullptr) ::DestroyIcon(*icon);
    *icon = nullptr;
  }
}

const TWin32UserInterface::TControl* TWin32UserInterface::Control(int control_id) const {
  for (const TControl& c : controls_)
    if (c.description.id == control_id) return &c;
  return nullptr;
}

HWND TWin32UserInterface::ControlWindow(int control_id) const {
  const TControl* c = Control(control_id);
  return c != nullptr ? c->window : nullptr;
}

void TWin32UserInterface::Run() {
  if (terminated_ || window_ == nullptr) return;
  ::ShowWindow(window_, show_command_);
  ::UpdateWindow(window_);
  if (focus_ != nullptr) ::SetFocus(focus_);
  shown_ = true;
  MSG message;
  while (!terminated_) {
    const BOOL r = ::GetMessageA(&message, nullptr, 0, 0);
    if (r == 0 || r == -1) {
      terminated_ = true;
      break;
    }
    Dispatch(message);
  }
}

void TWin32UserInterface::Dispatch(MSG& message) {
  // The dialog keys: Tab between the controls, Space or Enter on the focused button.
  if (window_ != nullptr && ::IsDialogMessageA(window_, &message)) return;
  ::TranslateMessage(&message);
  ::DispatchMessageA(&message);
}

void TWin32UserInterface::ProcessMessages() {
  MSG message;
  while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      terminated_ = true;
      continue;
    }
    Dispatch(message);
  }
}

void TWin32UserInterface::WaitForMessage(int max_milliseconds) {
  ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(std::max(max_milliseconds, 0)),
                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

void TWin32UserInterface::Terminate() {
  // No WM_QUIT: a message box shown after the request (the flow goes on until it looks) would
  // take it and close at once. A message wakes the loop instead.
  terminated_ = true;
  if (window_ != nullptr)
    ::PostMessageA(window_, WM_NULL, 0, 0);
  else
    ::PostThreadMessageA(::GetCurrentThreadId(), WM_NULL, 0, 0);
}

void TWin32UserInterface::SetWindowCaption(const std::string& caption) {
  if (window_ != nullptr) ::SetWindowTextA(window_, caption.c_str());
}

void TWin32UserInterface::SetLabelText(int control_id, const std::string& text) {
  if (HWND label = ControlWindow(control_id)) ::SetWindowTextA(label, text.c_str());
}

void TWin32UserInterface::SetButtonCaption(int control_id, const std::string& caption) {
  if (HWND button = ControlWindow(control_id)) ::SetWindowTextA(button, caption.c_str());
}

void TWin32UserInterface::SetButtonEnabled(int control_id, bool enabled) {
  if (HWND button = ControlWindow(control_id)) ::EnableWindow(button, enabled ? TRUE : FALSE);
}

void TWin32UserInterface::ApplyGaugePosition(int control_id, int position) {
  if (HWND gauge = ControlWindow(control_id))
    ::SendMessageA(gauge, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void TWin32UserInterface::SetBusyCursor(bool busy) {
  busy_ = busy;
  // Now, if the pointer is over the window; WM_SETCURSOR keeps it so afterwards.
  POINT p;
  if (window_ == nullptr || !::GetCursorPos(&p)) return;
  HWND under = ::WindowFromPoint(p);
  if (under == window_ || ::IsChild(window_, under))
    ::SetCursor(::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(busy ? IDC_WAIT : IDC_ARROW)));
}

void TWin32UserInterface::SetTimerEnabled(bool enabled) {
  timer_enabled_ = enabled;
  if (window_ == nullptr) return;
  if (enabled)
    StartTimer();
  else
    ::KillTimer(window_, kTimerId);
}

int TWin32UserInterface::ShowMessageBox(const std::string& text, const std::string& caption,
                                        uint16_t flags) {
  // Owned by the main window, which stays disabled until the box is dismissed.
  const int answer = ::MessageBoxA(window_, text.c_str(), caption.c_str(), flags);
  return answer == 0 ? kIdOk : answer;
}

LRESULT CALLBACK TWin32UserInterface::WindowProcedure(HWND window, UINT message, WPARAM w,
                                                      LPARAM l) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTA*>(l);
    ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<TWin32UserInterface*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (self == nullptr || self->window_ != window) return ::DefWindowProcA(window, message, w, l);
  // Nothing may unwind through the system's frames that called us.
  try {
    return self->Handle(message, w, l);
  } catch (const std::exception& e) {
    self->ShowException(e.what());
  } catch (...) {
  }
  return 0;
}

LRESULT TWin32UserInterface::Handle(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_TIMER:
      if (w == kTimerId && timer_enabled_ && events_ != nullptr) events_->TimerFired();
      return 0;
    case WM_COMMAND:
      if (HIWORD(w) == BN_CLICKED && l != 0) {
        const auto from = reinterpret_cast<HWND>(l);
        for (const TControl& c : controls_) {
          if (c.window == from && c.description.kind == TControlKind::Button) {
            if (::IsWindowEnabled(from) && events_ != nullptr)
              events_->ButtonClicked(c.description.id);
            break;
          }
        }
      }
      return 0;
    case WM_ERASEBKGND: {
      RECT r;
      ::GetClientRect(window_, &r);
      ::FillRect(reinterpret_cast<HDC>(w), &r, background_);
      return 1;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      // A transparent label shows the window behind it, which is its plain background (the
      // controls do not overlap), so painting that background under the text is the same and
      // leaves no old text behind when the text changes.
      const auto dc = reinterpret_cast<HDC>(w);
      ::SetTextColor(dc, ColorOf(description_.font.color));
      ::SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(background_);
    }
    case WM_SETCURSOR:
      if (busy_) {
        ::SetCursor(::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT)));
        return TRUE;
      }
      break;
    case WM_ACTIVATE:
      if (LOWORD(w) == WA_INACTIVE) {
        HWND focus = ::GetFocus();
        if (focus != nullptr && ::IsChild(window_, focus)) focus_ = focus;
      } else if (focus_ != nullptr && ::IsWindowEnabled(focus_)) {
        ::SetFocus(focus_);
        return 0;
      }
      break;
    case WM_CLOSE:
      // From the system menu, Alt+F4 or the caption's button: the application's end. The
      // window itself goes when the program destroys it.
      Terminate();
      return 0;
    default:
      break;
  }
  return ::DefWindowProcA(window_, message, w, l);
}

}  // namespace bootleaf
