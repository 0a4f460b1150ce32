// What the stub replaces of the statically linked C++ runtime, to stay small: the trailer
// cannot point past 655,359 bytes, and the goal is a stub under 256 KB.
//
// The runtime's own versions pull in its old copy-on-write string class, std::random_device
// and the demangler with printf behind it: 85 to 125 KB, a third of the stub or more. Nothing here
// changes what the program does: the errors below are programming errors that no input can
// cause (a string index out of range, a null string), reported like any other failure.
#include <exception>

#include "platform/win32/system.h"

namespace {

// A failure of the runtime with its fixed text (a literal of the runtime's).
class TRuntimeFailure final : public std::exception {
 public:
  explicit TRuntimeFailure(const char* text) : text_(text != nullptr ? text : "runtime error") {}
  const char* what() const noexcept override { return text_; }

 private:
  const char* text_;
};

}  // namespace

namespace std {
[[noreturn]] void __throw_bad_alloc() { throw std::bad_alloc(); }
[[noreturn]] void __throw_bad_array_new_length() { throw std::bad_alloc(); }
[[noreturn]] void __throw_length_error(const char* text) { throw TRuntimeFailure(text); }
[[noreturn]] void __throw_logic_error(const char* text) { throw TRuntimeFailure(text); }
[[noreturn]] void __throw_out_of_range(const char* text) { throw TRuntimeFailure(text); }
[[noreturn]] void __throw_out_of_range_fmt(const char* format, ...) {
  throw TRuntimeFailure(format);
}
[[noreturn]] void __throw_invalid_argument(const char* text) { throw TRuntimeFailure(text); }
[[noreturn]] void __throw_bad_function_call() { throw TRuntimeFailure("bad function call"); }
}  // namespace std

// The default terminate handler prints the escaping exception's demangled type to a console
// this GUI program does not have. Ending at once, with the exit code 0 of every way out, is
// all that is left to do.
namespace __gnu_cxx {
void __verbose_terminate_handler() { ::ExitProcess(0); }
}  // namespace __gnu_cxx
