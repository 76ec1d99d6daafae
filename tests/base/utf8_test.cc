// UTF-8 validation messages.
#include <gtest/gtest.h>

#include "platform/base/utf8.h"

namespace {

// Valid input gives a result that tests true; the empty string also counts as valid text.
TEST(Utf8Test, ValidTextPasses) {
  EXPECT_TRUE(base::validate_utf8(""));
  EXPECT_TRUE(base::validate_utf8("plain ascii"));
  EXPECT_TRUE(base::validate_utf8("gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\xa6\x99"));
}

TEST(Utf8Test, InvalidTextNamesLengthAndIndex) {
  struct Case {
    std::string bytes, message;
  };
  // Each message names the byte count of the rejected sequence and the index of its first byte,
  // and the count covers only the bytes read before the one that broke it, so the case ending in z
  // reports 3, not 4. A sequence cut off by the end of the input gets the separate incomplete
  // message, which has no count.
  for (const Case& c : std::vector<Case>{
           {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
           {"abc\x80z", "invalid utf-8 sequence of 1 bytes from index 3"},
           {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
           {"a\xe2\x82z", "invalid utf-8 sequence of 2 bytes from index 1"},
           {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
           {"\xf0\x9f\xa6z", "invalid utf-8 sequence of 3 bytes from index 0"},
           {"ab\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
           {"\xf0", "incomplete utf-8 byte sequence from index 0"},
       }) {
    auto r = base::validate_utf8(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Besides the message, every failure here has the kind kUtf8, so callers can tell these errors
    // from others without reading text.
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kUtf8);
  }
}

}  // namespace
