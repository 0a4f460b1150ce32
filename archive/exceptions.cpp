// The exception classes are header-only; this unit anchors them in the library.
#include "archive/exceptions.h"
