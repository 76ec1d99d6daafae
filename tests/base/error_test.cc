// Message and debug forms of errors.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/base/error.h"

namespace {

TEST(ErrorTest, MessageErrorDebugIsQuotedWithEscapes) {
  struct Case {
    std::string text, debug;
  };
  // The C-string literal ends at its embedded \0, so that text ends at "\r" and its expected debug
  // form stops there. The std::string built with an explicit length keeps its NUL.
  for (const Case& c : std::vector<Case>{
           {"Tensor not found", "\"Tensor not found\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"line\nbreak\ttab\r\0x", "\"line\\nbreak\\ttab\\r\""},
           {std::string("nul\0", 4), "\"nul\\0\""},
           {"bell\x07", "\"bell\\u{7}\""},
           {"e\xcc\x81", "\"e\\u{301}\""},       // combining acute accent
           {"caf\xc3\xa9 \xf0\x9f\xa6\x99", "\"caf\xc3\xa9 \xf0\x9f\xa6\x99\""},  // printable
           {"nb\xc2\xa0sp", "\"nb\\u{a0}sp\""},
           {"it's", "\"it's\""},
       }) {
    // message() always returns the text unchanged; only debug() quotes and escapes it.
    EXPECT_EQ(base::Error::message(c.text).debug(), c.debug) << c.text;
    EXPECT_EQ(base::Error::message(c.text).message(), c.text);
  }
}

TEST(ErrorTest, OsErrorForms) {
  base::Error e = base::Error::os(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  // The debug form of an OS error lists the numeric code, the error kind and the system's message.
  EXPECT_EQ(e.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(e.os_code(), ENOENT);
}

TEST(ErrorTest, PlatformErrorDebugNamesItsKind) {
  auto e = base::Error::of(base::ErrorKind::kTensor, "shape mismatch in matmul");
  EXPECT_EQ(e.message(), "shape mismatch in matmul");
  EXPECT_EQ(e.debug(), "Tensor(\"shape mismatch in matmul\")");
}

// Odd values fail with "odd", so a chain of calls shows which step stopped it.
base::Result<int> half(int v) {
  if (v % 2) return base::fail_message("odd");
  return v / 2;
}

base::Result<int> quarter(int v) {
  // TRY_ASSIGN returns the first error from quarter. For 8: 4 and then 2. For 6: 3, and half(3)
  // fails with "odd".
  TRY_ASSIGN(int h, half(v));
  TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(ErrorTest, TryPropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "odd");
}

}  // namespace
