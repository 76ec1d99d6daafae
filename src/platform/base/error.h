// The one error type of the program, carried in std::expected results.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Where an error came from. Message errors are the program's own sentences; the
// others are platform errors and keep the platform's own debug rendering.
enum class ErrorKind {
  kMessage,    // a plain sentence made where the failure was found
  kOs,         // an operating-system error (errno)
  kUtf8,       // bytes that are not valid UTF-8
  kJson,       // the JSON reader
  kTensor,     // the tensor library
  kTokenizer,  // the tokenizer library
  kHub,        // the model-hub client
};

class Error {
 public:
  // A plain message error: shown as the text, debugged as the quoted text.
  static Error message(std::string text) { return Error(ErrorKind::kMessage, std::move(text), 0); }
  // An operating-system error from an errno value: "<description> (os error N)".
  static Error os(int errno_value);
  // The errno of the current thread, as an operating-system error.
  static Error last_os();
  // A platform error with its own text.
  static Error of(ErrorKind kind, std::string text) { return Error(kind, std::move(text), 0); }

  ErrorKind kind() const { return kind_; }
  // The errno of a kOs error, 0 otherwise.
  int os_code() const { return code_; }
  // The message form: what a person reads ("❌ Failed to initialize Quenvale: " + message()).
  const std::string& message() const { return text_; }
  // The debug form: a message error is its text quoted with escapes; an OS error reads
  // `Os { code: 2, kind: NotFound, message: "No such file or directory" }`; other platform
  // errors read `Kind("text")`.
  std::string debug() const;

  // A copy of this error whose message is prefixed by `context` and ": ".
  Error with_context(std::string_view context) const;

 private:
  Error(ErrorKind kind, std::string text, int code)
      : kind_(kind), text_(std::move(text)), code_(code) {}

  ErrorKind kind_;
  std::string text_;
  int code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}
inline std::unexpected<Error> fail_message(std::string text) {
  return std::unexpected<Error>(Error::message(std::move(text)));
}

// The text in double quotes with the escapes of a debug form: \" \\ \t \r \n \0, and
// \u{hex} for other control characters, non-printable characters and combining marks.
// Bytes that are not valid UTF-8 are written as \x{hex}.
std::string debug_quote(std::string_view text);

}  // namespace base

// Propagation helpers: the only macros of the code base.
#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result/Status and returns its error from the enclosing function.
#define TRY(expr)                                                            \
  do {                                                                       \
    if (auto try_result_ = (expr); !try_result_)                             \
      return std::unexpected<::base::Error>(std::move(try_result_).error()); \
  } while (false)

// TRY_ASSIGN(lhs, expr): evaluates a Result and moves its value into lhs, or returns its error.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(BASE_CONCAT(try_value_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                                    \
  auto tmp = (expr);                                                       \
  if (!tmp) return std::unexpected<::base::Error>(std::move(tmp).error()); \
  lhs = std::move(*tmp)
