// What the stub replaces of the statically linked C++ runtime, to stay small (the goal is a stub
// under 256 KB, and the trailer cannot point past 655,359 bytes).
//
// The runtime's default terminate handler demangles the escaping exception's type name: the
// demangler is some 35 KB, a seventh of the stub. An exception escaping the flow is a
// programming error that no input can cause; this handler still says what it was, then ends the
// program as the runtime's would.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>

namespace {

void Say(const char* text) { (void)!::write(STDERR_FILENO, text, std::strlen(text)); }

}  // namespace

namespace __gnu_cxx {
void __verbose_terminate_handler() {
  Say("bootleaf: terminate called");
  if (std::exception_ptr escaping = std::current_exception()) {
    try {
      std::rethrow_exception(escaping);
    } catch (const std::exception& e) {
      Say(" after an exception: ");
      Say(e.what());
    } catch (...) {
      Say(" after an exception");
    }
  }
  Say("\n");
  std::abort();
}
}  // namespace __gnu_cxx
