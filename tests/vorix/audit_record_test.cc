// Audit identifiers, records and the exact text their digest is taken over.
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "platform/crypto/sha256.h"
#include "vorix/audit_record.h"

namespace {

using nlohmann::json;
using vorix::AuditRecord;

// The half second past 1,700,000,000 seconds is dropped in the digest text, which shows
// 1700000000.
const crypto::UtcTime kNoonish{std::chrono::milliseconds(1'700'000'000'500)};

// The arguments to create_at are the actor, the action, the target, the payload and the time;
// these tests fix the time so the digest text can be compared literally.
AuditRecord prompt_record(const std::string& prompt, crypto::UtcTime at = kNoonish) {
  return AuditRecord::create_at("quenvale-cli", "GhostInference", "quenvale-cli",
                                json{{"prompt", prompt}}, at);
}

// The digest text after the identifier and its separator.
std::string text_after_id(const AuditRecord& r) {
  // The identifier is 20 characters ("VOR-" and 16 hex digits), so with its ':' separator the
  // first 21 characters are skipped and the rest starts at the actor.
  std::string text = vorix::audit_digest_text(r);
  EXPECT_EQ(text.substr(0, 21), r.id + ":");
  return text.substr(21);
}

TEST(AuditIdTest, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = vorix::make_audit_id();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.substr(0, 4), "VOR-");
    for (char c : id.substr(4)) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << id;
    // Index 16 is the thirteenth hex digit after the prefix; every identifier must have the digit
    // 4 there.
    EXPECT_EQ(id[16], '4');
    seen.insert(id);
  }
  // A repeated identifier would make the set smaller than 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(AuditRecordTest, GenerateCallRecord) {
  AuditRecord r = prompt_record("Hoi!");
  EXPECT_EQ(r.actor, "quenvale-cli");
  // The description is built as "Action: <action> on <target>".
  EXPECT_EQ(r.description, "Action: GhostInference on quenvale-cli");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.parent);
  // The caller's payload sits under the "payload" key, beside the action and the target.
  EXPECT_EQ(r.payload["payload"]["prompt"], "Hoi!");
  // The digest text is id:actor:sorted JSON:description:unix seconds:parent:tags, where an absent
  // parent is None and no tags are [].
  EXPECT_EQ(text_after_id(r),
            "quenvale-cli:"
            "{\"action\":\"GhostInference\",\"payload\":{\"prompt\":\"Hoi!\"},"
            "\"target\":\"quenvale-cli\"}:"
            "Action: GhostInference on quenvale-cli:1700000000:None:[]");
  EXPECT_EQ(r.hash, crypto::sha256_hex(vorix::audit_digest_text(r)));
  EXPECT_EQ(r.hash, vorix::compute_audit_hash(r));
}

// Checked against: printf '%s' '<text>' | sha256sum
TEST(AuditRecordTest, DigestOfAFixedRecord) {
  AuditRecord r = prompt_record("Hoi!");
  // With the time fixed by prompt_record, fixing the random identifier makes the whole digest text
  // constant.
  r.id = "VOR-0123456789AB4DEF";
  EXPECT_EQ(vorix::compute_audit_hash(r),
            "c0640ab31ea6c71a4a139e827e2999e0e9f63cf42e8d45e5c9092f9288b420b7");
}

TEST(AuditRecordTest, PromptEscapesInThePayload) {
  struct Case {
    std::string prompt, written;
  };
  for (const Case& c : std::vector<Case>{
           {"line\nbreak \"quoted\"", "line\\nbreak \\\"quoted\\\""},
           {"Gr\xc3\xbc\xc3\x9f"
            "e, \xc3\xb1, \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\xa6\x99",
            "Gr\xc3\xbc\xc3\x9f"
            "e, \xc3\xb1, \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\xa6\x99"},
           {"a/b\\c", "a/b\\\\c"},
           {"\b\f\r\t", "\\b\\f\\r\\t"},
           {std::string("\x01\x1f\0", 3), "\\u0001\\u001f\\u0000"},
           {"del\x7f", "del\x7f"},
           {"bad\xff", "bad\xef\xbf\xbd"},  // not UTF-8: replaced, never thrown
       }) {
    AuditRecord r = prompt_record(c.prompt);
    std::string expected = "{\"action\":\"GhostInference\",\"payload\":{\"prompt\":\"" + c.written +
                           "\"},\"target\":\"quenvale-cli\"}";
    // The colons on both sides pin the JSON as a whole field of the digest text.
    EXPECT_NE(vorix::audit_digest_text(r).find(":" + expected + ":"), std::string::npos)
        << vorix::audit_digest_text(r);
  }
}

TEST(AuditRecordTest, PayloadKeysAreSortedByBytesAtEveryDepth) {
  json given = json::object();
  given["zeta"] = 1;
  given["Alpha"] = json{{"y", true}, {"b", nullptr}};
  // Keys compare as unsigned bytes, so the byte 0xC3 sorts after every ASCII key.
  given["\xc3\xa9"] = "x";  // a non-ASCII key sorts after ASCII ones
  AuditRecord r = AuditRecord::create_at("me", "Act", "it", given, kNoonish);
  EXPECT_EQ(text_after_id(r),
            "me:{\"action\":\"Act\",\"payload\":{\"Alpha\":{\"b\":null,\"y\":true},\"zeta\":1,"
            "\"\xc3\xa9\":\"x\"},\"target\":\"it\"}:Action: Act on it:1700000000:None:[]");
}

TEST(AuditRecordTest, UnixSecondsDropTheFraction) {
  using std::chrono::milliseconds;
  struct Case {
    crypto::UtcTime at;
    std::string seconds;
  };
  // Seconds are floored, so 900 ms gives 0, 1,999 ms gives 1 and -500 ms gives -1 rather than 0.
  for (const Case& c : {Case{crypto::UtcTime(milliseconds(900)), ":0:None:[]"},
                        Case{crypto::UtcTime(milliseconds(0)), ":0:None:[]"},
                        Case{crypto::UtcTime(milliseconds(-500)), ":-1:None:[]"},
                        Case{crypto::UtcTime(milliseconds(1'999)), ":1:None:[]"}}) {
    std::string text = vorix::audit_digest_text(prompt_record("x", c.at));
    EXPECT_TRUE(text.ends_with(c.seconds)) << text;
  }
}

TEST(AuditRecordTest, SetParentQuotesAndRenewsTheDigest) {
  AuditRecord earlier = prompt_record("first");
  AuditRecord r = prompt_record("second");
  const std::string before = r.hash;
  // set_parent puts Some("<hash>") where None stood and computes the hash again.
  r.set_parent(earlier.hash);
  EXPECT_TRUE(vorix::audit_digest_text(r).ends_with(":Some(\"" + earlier.hash + "\"):[]"));
  EXPECT_NE(r.hash, before);
  EXPECT_EQ(r.hash, vorix::compute_audit_hash(r));
  const std::string after_first = r.hash;
  // The same parent a second time gives the same hash, because the digest depends only on the
  // record's fields.
  r.set_parent(earlier.hash);
  EXPECT_EQ(r.hash, after_first);

  // The parent is escaped like a JSON string, and the single quote is left as it is.
  r.set_parent("a\"b\\c\td\n'");
  EXPECT_TRUE(vorix::audit_digest_text(r).ends_with(":Some(\"a\\\"b\\\\c\\td\\n'\"):[]"));
}

TEST(AuditRecordTest, TagsAreQuotedAndJoined) {
  AuditRecord r = prompt_record("x");
  // Each tag is quoted and escaped, and the tags are joined with ", "; an empty tag still shows as
  // "".
  r.tags = {"plain", "with \"quote\"", ""};
  EXPECT_TRUE(
      vorix::audit_digest_text(r).ends_with(":None:[\"plain\", \"with \\\"quote\\\"\", \"\"]"));
}

// The same actor, payload and second give different digests only because each record draws its own
// identifier.
TEST(AuditRecordTest, SameInputsSameSecondStillDifferentDigests) {
  AuditRecord a = prompt_record("Hoi!");
  AuditRecord b = prompt_record("Hoi!");
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a.hash, b.hash);
  EXPECT_EQ(a.hash.size(), 64u);
  for (char c : a.hash) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f'));
}

TEST(AuditRecordTest, CreateUsesTheClock) {
  // create stamps the record with a time read between these two clock reads.
  auto before = crypto::utc_now();
  AuditRecord r = AuditRecord::create("a", "b", "c", json{{"prompt", "p"}});
  EXPECT_GE(r.created_at, before);
  EXPECT_LE(r.created_at, crypto::utc_now());
  EXPECT_EQ(r.hash, vorix::compute_audit_hash(r));
}

}  // namespace
