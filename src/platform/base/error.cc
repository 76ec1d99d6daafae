// Message, debug and operating-system forms of the program's error type.
#include "platform/base/error.h"

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "platform/unicode/unicode.h"

namespace base {
namespace {

std::string os_description(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}

// The kind names of the usual errno values, as a systems programmer reads them.
std::string_view os_kind(int code) {
  // Any errno not listed reads Uncategorized; EACCES and EPERM share PermissionDenied.
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EISDIR:
      return "IsADirectory";
    case ENOTDIR:
      return "NotADirectory";
    case EINVAL:
      return "InvalidInput";
    case ENOMEM:
      return "OutOfMemory";
    case ENOSPC:
      return "StorageFull";
    case EPIPE:
      return "BrokenPipe";
    case EINTR:
      return "Interrupted";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case ETIMEDOUT:
      return "TimedOut";
    case EAGAIN:
      return "WouldBlock";
    default:
      return "Uncategorized";
  }
}

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kMessage:
      return "Message";
    case ErrorKind::kOs:
      return "Os";
    case ErrorKind::kUtf8:
      return "Utf8";
    case ErrorKind::kJson:
      return "Json";
    case ErrorKind::kTensor:
      return "Tensor";
    case ErrorKind::kTokenizer:
      return "Tokenizer";
    case ErrorKind::kHub:
      return "Hub";
  }
  // Reached only for a value outside the enumerators.
  return "Error";
}

}  // namespace

Error Error::os(int errno_value) {
  // On Linux, errno 2 gives the message "No such file or directory (os error 2)", and code_ keeps
  // 2 for os_code and debug.
  return Error(ErrorKind::kOs,
               fmt::format("{} (os error {})", os_description(errno_value), errno_value),
               errno_value);
}

Error Error::last_os() {
  // errno is read at the call, so nothing that may set errno can run between the failing call and
  // this one.
  return os(errno);
}

std::string Error::debug() const {
  switch (kind_) {
    case ErrorKind::kMessage:
      return debug_quote(text_);
    case ErrorKind::kOs:
      // Built from code_ rather than text_, so context added by with_context shows in message()
      // but not here.
      return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code_, os_kind(code_),
                         debug_quote(os_description(code_)));
    default:
      return fmt::format("{}({})", kind_name(kind_), debug_quote(text_));
  }
}

Error Error::with_context(std::string_view context) const {
  Error e = *this;
  // Contexts nest outward: with_context("b") on an error already given "a" reads "b: a: text";
  // kind and code are kept.
  e.text_ = fmt::format("{}: {}", context, text_);
  return e;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    auto decoded = unicode::decode_utf8(text.substr(i));
    if (!decoded) {
      // An undecodable byte becomes, say, \x{ff}, and the walk moves one byte on to try decoding
      // again from there.
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    auto [cp, len] = *decoded;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // A combining mark is escaped even when printable, since shown raw it would join the
        // character before it, possibly the opening quote.
        if (unicode::is_grapheme_extend(cp) || !unicode::is_printable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          // The original len bytes are copied rather than cp being encoded again.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace base
