// SHA-256 digests, version-4 UUIDs, process keys and the UTC clock helpers.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>

#include "platform/crypto/clock.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/uuid.h"

namespace {

// Only the digests of the empty string and of "abc" are pinned; the third check shows that the
// length of the std::string counts, not the first NUL.
TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(crypto::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Embedded NUL bytes are part of the input.
  EXPECT_NE(crypto::sha256_hex(std::string("a\0b", 3)), crypto::sha256_hex("a"));
}

TEST(UuidTest, VersionVariantAndTextForm) {
  std::set<std::string> seen;
  // Each of the 200 draws is checked on its own, and the set then requires that no two texts
  // repeat.
  for (int i = 0; i < 200; ++i) {
    auto id = crypto::Uuid::new_v4();
    ASSERT_TRUE(id.has_value());
    // The high half of byte 6 must be 4, and the top two bits of byte 8 must be 10 (binary),
    // whatever the random bytes were.
    EXPECT_EQ(id->bytes[6] >> 4, 4);
    EXPECT_EQ(id->bytes[8] & 0xC0, 0x80);
    std::string text = id->to_string();
    ASSERT_EQ(text.size(), 36u);
    for (size_t j = 0; j < text.size(); ++j) {
      // Hyphens at 8, 13, 18 and 23 give groups of 8, 4, 4, 4 and 12 hex digits: 32 digits plus 4
      // hyphens make the 36 checked above.
      if (j == 8 || j == 13 || j == 18 || j == 23) {
        EXPECT_EQ(text[j], '-');
      } else {
        // Digits must be lowercase hex; the cast to unsigned char keeps a negative char out of the
        // <cctype> calls.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[j])) &&
                    !std::isupper(static_cast<unsigned char>(text[j])))
            << text;
      }
    }
    // Index 14 is the first digit of the third group, which is the high half of byte 6, so the
    // text form must show the version set in the bytes.
    EXPECT_EQ(text[14], '4');
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UuidTest, TextFormWritesBytesInOrderHighHalfFirst) {
  crypto::Uuid id;
  // i * 17 fills the bytes with 0x00, 0x11, …, 0xff, so the expected text shows each byte once, in
  // order, split into the five groups.
  for (int i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(id.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
}

TEST(RandomTest, ProcessKeysAreDrawnOnce) {
  auto a = crypto::process_keys();
  auto b = crypto::process_keys();
  EXPECT_EQ(a.k0, b.k0);
  EXPECT_EQ(a.k1, b.k1);
  // Two calls must return the same pair, and that pair must not be all zero.
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
}

TEST(ClockTest, UnixSecondsDropTheFractionTowardThePast) {
  using std::chrono::milliseconds;
  // Whole seconds are floored: 900 ms gives 0, and 1,700,000,000,999 ms gives 1,700,000,000; -500
  // ms gives -1, not 0, so negatives round toward the past rather than toward zero.
  EXPECT_EQ(crypto::unix_seconds(crypto::UtcTime(milliseconds(900))), 0);
  EXPECT_EQ(crypto::unix_seconds(crypto::UtcTime(milliseconds(1'700'000'000'999))), 1'700'000'000);
  EXPECT_EQ(crypto::unix_seconds(crypto::UtcTime(milliseconds(-500))), -1);
}

TEST(ClockTest, AddSecondsRefusesUnrepresentableTimes) {
  crypto::UtcTime now = crypto::utc_now();
  ASSERT_TRUE(crypto::add_seconds(now, 3600).has_value());
  EXPECT_EQ(*crypto::add_seconds(now, -60) - now, std::chrono::seconds(-60));
  EXPECT_FALSE(crypto::add_seconds(now, INT64_MAX).has_value());
  EXPECT_FALSE(crypto::add_seconds(now, INT64_MIN).has_value());
  // 400 × 365 × 86,400 = 12,614,400,000 s, which added to a current reading passes the roughly
  // ±9.22e9 s that int64 nanoseconds hold.
  EXPECT_FALSE(crypto::add_seconds(now, int64_t{400} * 365 * 24 * 3600).has_value());
}

// The edges of the clock's range, from a fixed reading: the largest and smallest durations
// whose result fits, and one second past each. Durations below -9.2e9 s scale past int64
// nanoseconds on their own, yet their sum with a recent reading still fits.
TEST(ClockTest, AddSecondsAcceptsExactlyTheRepresentableTimes) {
  // A result_nanos of nullopt means add_seconds must return no value for that case.
  struct Case {
    int64_t start_nanos;
    int64_t seconds;
    std::optional<int64_t> result_nanos;
  };
  constexpr int64_t kNoon = 1'700'000'000'123'456'789;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Worked edge: kNoon is 1,700,000,000.123456789 s, and adding 7,523,372,036 s gives
  // 9,223,372,036.123456789 s, within INT64_MAX ns (9,223,372,036.854775807 s); one second more
  // passes it. From kMax, -18,446,744,073 s lands at -9,223,372,036.145224193 s, still above
  // INT64_MIN.
  const Case cases[] = {
      {kNoon, 7'523'372'036, 9'223'372'036'123'456'789},
      {kNoon, 7'523'372'037, std::nullopt},
      {kNoon, -10'923'372'036, -9'223'372'035'876'543'211},
      {kNoon, -10'923'372'037, std::nullopt},
      {kNoon, -10'000'000'000, -8'299'999'999'876'543'211},
      {0, 9'223'372'036, 9'223'372'036'000'000'000},
      {0, 9'223'372'037, std::nullopt},
      {0, -9'223'372'036, -9'223'372'036'000'000'000},
      {0, -9'223'372'037, std::nullopt},
      {kMax, 0, kMax},
      {kMax, -18'446'744'073, -9'223'372'036'145'224'193},
      {kMax, -18'446'744'074, std::nullopt},
      {kMin, 18'446'744'073, 9'223'372'036'145'224'192},
      {kMin, 18'446'744'074, std::nullopt},
      {kMin, kMax, std::nullopt},
      {kMax, kMin, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start_nanos << " + " << c.seconds << " s");
    auto moved =
        crypto::add_seconds(crypto::UtcTime(std::chrono::nanoseconds(c.start_nanos)), c.seconds);
    // The presence check comes first, so *c.result_nanos is only read when both sides hold a
    // value.
    ASSERT_EQ(moved.has_value(), c.result_nanos.has_value());
    if (moved) {
      EXPECT_EQ(moved->time_since_epoch().count(), *c.result_nanos);
    }
  }
}

}  // namespace
