/*
 * Turns an error number into the C library's message text.
 */
#include "platform/exceptions.h"

#include <cstring>

namespace bootleaf {

std::string SystemErrorText(int error_number) { return std::strerror(error_number); }

}  // namespace bootleaf
