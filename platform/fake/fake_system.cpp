/*
 * Plays a scripted run without real waiting: user actions sit in a sorted list beside one timer
 * due time, and the clock jumps from event to event. DeliverOne hands over a single due event, and
 * both Run and ProcessMessages loop on it; NextEventTime finds the next stop and AdvanceTo moves
 * the clock there. Handlers may call back into these methods, so DeliverOne finishes its
 * bookkeeping before it calls them. The window setters mirror state into public fields and append
 * to one log, which Log and GaugePositions read back.
 */
#include "platform/fake/fake_system.h"

#include <algorithm>
#include <cstdio>

#include "platform/filesys.h"

namespace bootleaf::fake {
namespace {

// Accepts either separator, so "c:\temp/x.exe" gives "x.exe", the form in which programs is keyed.
std::string FileNameOf(const std::string& path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

void TFakeSystem::ClickAt(int64_t at_ms, int control_id) {
  actions_.push_back({at_ms, false, control_id});
  // Sorts only the actions not yet delivered, since next_action_ indexes the rest. Being stable,
  // it keeps script order for equal times: 500, 200, 500 becomes 200, first 500, second 500.
  std::stable_sort(actions_.begin() + static_cast<std::ptrdiff_t>(next_action_), actions_.end(),
                   [](const TAction& a, const TAction& b) { return a.at_ms < b.at_ms; });
}

void TFakeSystem::CloseAt(int64_t at_ms) {
  actions_.push_back({at_ms, true, 0});
  std::stable_sort(actions_.begin() + static_cast<std::ptrdiff_t>(next_action_), actions_.end(),
                   [](const TAction& a, const TAction& b) { return a.at_ms < b.at_ms; });
}

std::vector<std::string> TFakeSystem::Log() const { return Log(""); }

std::vector<std::string> TFakeSystem::Log(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const TRecord& r : records_)
    if (r.what.compare(0, prefix.size(), prefix) == 0) out.push_back(r.what);
  return out;
}

// Recovers the values from the log text, so the prefix must match what ApplyGaugePosition writes:
// "mygauge.position 72" yields 72.
std::vector<int> TFakeSystem::GaugePositions() const {
  std::vector<int> out;
  std::string gauge = "gauge";
  for (const TControlDescription& c : description_.controls)
    if (c.kind == TControlKind::Gauge) gauge = c.name;
  const std::string prefix = gauge + ".position ";
  for (const TRecord& r : records_)
    if (r.what.compare(0, prefix.size(), prefix) == 0)
      out.push_back(std::stoi(r.what.substr(prefix.size())));
  return out;
}

void TFakeSystem::Record(std::string what) { records_.push_back({now_ms_, std::move(what)}); }

std::string TFakeSystem::ControlName(int control_id) const {
  for (const TControlDescription& c : description_.controls)
    if (c.id == control_id) return c.name;
  return "control" + std::to_string(control_id);
}

void TFakeSystem::SetApplicationTitle(const std::string& title) {
  title_ = title;
  Record("title " + title);
}

void TFakeSystem::CreateMainWindow(const TWindowDescription& description, TWindowEvents& events) {
  // created is never reset, so a second window is refused even after the first was destroyed.
  if (created) throw TFakeStuck{"a second main window"};
  description_ = description;
  events_ = &events;
  created = true;
  caption = description.caption;
  for (const TControlDescription& c : description.controls) {
    if (c.kind == TControlKind::Label) label_text = c.text;
    if (c.kind == TControlKind::Button) button_caption = c.text;
    if (c.kind == TControlKind::Gauge) gauge_position = c.position;
  }
  timer_enabled = description.timer_enabled;
  timer_due_ms_ = now_ms_ + description.timer_interval_ms;
  Record("create " + description.name);
}

// Delivers everything due before letting time move. terminated_ is tested after each event, so one
// that ends the program keeps later events of the same moment from being delivered here.
void TFakeSystem::Run() {
  if (terminated_) return;
  shown = true;
  Record("show");
  while (!terminated_) {
    if (DeliverOne()) continue;
    const std::optional<int64_t> next = NextEventTime();
    if (!next) throw TFakeStuck{"the message loop waits, but nothing is left to happen"};
    AdvanceTo(*next);
  }
}

void TFakeSystem::DestroyMainWindow() {
  destroyed = true;
  // From here on DeliverOne delivers nothing and the timer no longer counts as a coming event, so
  // the caller's events object may go away.
  events_ = nullptr;
  Record("destroy");
}

void TFakeSystem::SetWindowCaption(const std::string& text) {
  caption = text;
  Record("caption " + text);
}

void TFakeSystem::SetLabelText(int control_id, const std::string& text) {
  label_text = text;
  Record(ControlName(control_id) + ".text " + text);
}

void TFakeSystem::SetButtonCaption(int control_id, const std::string& text) {
  button_caption = text;
  Record(ControlName(control_id) + ".caption " + text);
}

void TFakeSystem::SetButtonEnabled(int control_id, bool enabled) {
  button_enabled = enabled;
  Record(ControlName(control_id) + ".enabled " + (enabled ? "1" : "0"));
}

void TFakeSystem::ApplyGaugePosition(int control_id, int position) {
  gauge_position = position;
  Record(ControlName(control_id) + ".position " + std::to_string(position));
}

void TFakeSystem::SetBusyCursor(bool busy) {
  busy_cursor = busy;
  Record(busy ? "cursor busy" : "cursor default");
}

void TFakeSystem::SetTimerEnabled(bool enabled) {
  timer_enabled = enabled;
  // Enabling starts a full interval afresh, even if the timer was already running: at 1000 with an
  // interval of 250 it is next due at 1250.
  if (enabled) timer_due_ms_ = now_ms_ + description_.timer_interval_ms;
  Record(description_.timer_name + ".enabled " + (enabled ? "1" : "0"));
}

std::optional<int64_t> TFakeSystem::NextEventTime() const {
  std::optional<int64_t> next;
  if (events_ != nullptr && timer_enabled) next = timer_due_ms_;
  if (next_action_ < actions_.size()) {
    const int64_t at = actions_[next_action_].at_ms;
    if (!next || at < *next) next = at;
  }
  return next;
}

bool TFakeSystem::DeliverOne() {
  if (events_ == nullptr) return false;
  if (timer_enabled && timer_due_ms_ <= now_ms_) {
    // Moved on before the handler runs; otherwise a handler that calls ProcessMessages would find
    // the same tick still due and recurse.
    timer_due_ms_ += description_.timer_interval_ms;
    Record(description_.timer_name + " fired");
    events_->TimerFired();
    return true;
  }
  if (next_action_ < actions_.size() && actions_[next_action_].at_ms <= now_ms_) {
    // Copied and stepped past first, because the handler may deliver further actions or script new
    // ones, which can reallocate actions_.
    const TAction action = actions_[next_action_++];
    if (action.close) {
      Record("system menu close");
      CloseMainWindow();
    } else if (!button_enabled) {
      // A click on a disabled button is used up, not kept until the button is enabled.
      Record(ControlName(action.control_id) + " click ignored");
    } else {
      Record(ControlName(action.control_id) + " click");
      events_->ButtonClicked(action.control_id);
    }
    return true;
  }
  return false;
}

void TFakeSystem::AdvanceTo(int64_t at_ms) {
  if (at_ms > time_limit_ms) throw TFakeStuck{"virtual time ran past the limit"};
  if (at_ms > now_ms_) now_ms_ = at_ms;
}

void TFakeSystem::ProcessMessages() {
  while (DeliverOne()) {
  }
}

// Stops early at the next event but does not deliver it: at 1000 with a maximum of 500 and a timer
// due at 1200, the clock stops at 1200. While that event stays undelivered, further waits leave
// the clock there, so ProcessMessages must run in between.
void TFakeSystem::WaitForMessage(int max_milliseconds) {
  int64_t until = now_ms_ + max_milliseconds;
  const std::optional<int64_t> next = NextEventTime();
  if (next && *next < until) until = *next;
  AdvanceTo(until);
}

int TFakeSystem::ShowMessageBox(const std::string& text, const std::string& box_caption,
                                uint16_t flags) {
  boxes_.push_back({now_ms_, text, box_caption, flags, busy_cursor});
  // Room for the longest 16-bit value, "0xFFFF", and its terminator.
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", flags);
  Record("box " + box_caption + " " + hex + ": " + text);
  return kIdOk;
}

void TFakeSystem::CloseMainWindow() {
  Record("close");
  terminated_ = true;
}

void TFakeSystem::Terminate() {
  Record("terminate");
  terminated_ = true;
}

std::unique_ptr<TStream> TFakeSystem::OpenModuleFile() {
  Record("open " + module_file_name);
  return TFileStream::OpenRead(module_file_name);
}

std::string TFakeSystem::DefaultTempDir() {
  default_temp_dir_made = true;
  Record("default temp dir");
  return default_temp_dir;
}

void TFakeSystem::ReleaseDefaultTempDir() {
  default_temp_dir_released = true;
  Record("release default temp dir");
}

TProgramHandle TFakeSystem::StartProgram(const std::string& path, uint16_t show_command) {
  TProgramScript script;
  if (const auto it = programs.find(FileNameOf(path)); it != programs.end()) script = it->second;
  TProgramHandle result;
  TFileInfo info;
  // A scripted error wins over the file check, so a failure can be played even for a file that
  // exists.
  if (script.start_error)
    result = *script.start_error;
  else if (!GetFileInfo(path, info) || info.is_directory)
    result = kStartFileNotFound;
  else
    result = kFirstProgramHandle + static_cast<TProgramHandle>(ends_at_ms_.size());
  started_.push_back({now_ms_, path, show_command, result});
  Record("start " + path +
         (result < kFirstProgramHandle ? " failed " + std::to_string(result) : std::string()));
  if (result >= kFirstProgramHandle) {
    // Stored before on_start runs, so a program started from within it gets the next handle, not
    // this one again. Failed starts take no slot.
    ends_at_ms_.push_back(now_ms_ + script.runs_for_ms);
    if (script.on_start) script.on_start(path);
  }
  return result;
}

bool TFakeSystem::ProgramEnded(TProgramHandle handle) {
  const std::size_t index = handle - kFirstProgramHandle;
  // A handle that was never given out counts as ended, so waiting on it finishes at once.
  if (handle < kFirstProgramHandle || index >= ends_at_ms_.size()) return true;
  return now_ms_ >= ends_at_ms_[index];
}

}  // namespace bootleaf::fake
