// UTF-8 validation with errors that say where the bytes go wrong.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace base {

// Succeeds for valid UTF-8. Otherwise a kUtf8 error reading
// "invalid utf-8 sequence of N bytes from index I", or
// "incomplete utf-8 byte sequence from index I" when the text ends inside a sequence;
// I is the length of the valid prefix.
Status validate_utf8(std::string_view bytes);

}  // namespace base
