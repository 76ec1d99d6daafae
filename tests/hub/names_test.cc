// Names that become cache paths and URLs: what passes, what is refused, how it is spelt.
#include "platform/hub/names.h"

#include <gtest/gtest.h>

namespace {

// Each accepted id is either an owner/name pair or a bare name. Each refused id must fail with a
// kHub error whose message starts with "invalid repository id", so rewording that message breaks
// this test.
TEST(HubNames, RepositoryIds) {
  for (const char* ok : {"TinyLlama/TinyLlama-1.1B-Chat-v1.0", "meta-llama/Llama-3.2-1B",
                         "Qwen/Qwen2.5-7B-Instruct", "gpt2", "a_b/c.d"}) {
    EXPECT_TRUE(hub::validate_repo_id(ok)) << ok;
  }
  // The refused ids cover empty parts, three parts, dot segments, a part that starts with a dot, a
  // hyphen ending a part, doubled hyphens, a space, a backslash, a trailing newline and a
  // non-ASCII owner.
  for (const char* bad : {"", "/", "a/", "/a", "a/b/c", "..", "a/..", "../a", "a/.b", "a-/b",
                          "a--b/c", "a/b c", "a\\b", "a/b\n", "é/x"}) {
    auto r = hub::validate_repo_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kHub);
    EXPECT_TRUE(r.error().message().starts_with("invalid repository id")) << r.error().message();
  }
  // A bare name of 97 characters must be refused, so the length limit lies below 97.
  EXPECT_FALSE(hub::validate_repo_id(std::string(97, 'a')));
}

TEST(HubNames, FileNamesAndRevisions) {
  // File names may hold subfolders, spaces and non-ASCII letters. ".." is refused only as a whole
  // segment, so "..a" passes.
  for (const char* ok : {"config.json", "tokenizer.json", "onnx/model.onnx", "a b/ü.txt", "..a"}) {
    EXPECT_TRUE(hub::validate_filename(ok)) << ok;
  }
  // The refused names are absolute paths, empty or dot segments, a trailing slash,
  // backslash-separated "..", and control characters, including a terminal escape sequence.
  for (const char* bad : {"", "/etc/passwd", "..", "../x", "a/../../b", "a/.", "./a", "a//b", "a/",
                          "a\\..\\b", "a\tb", "a\x1b[2Jb"}) {
    EXPECT_FALSE(hub::validate_filename(bad)) << bad;
  }
  EXPECT_TRUE(hub::validate_revision("main"));
  EXPECT_TRUE(hub::validate_revision("refs/pr/1"));
  EXPECT_FALSE(hub::validate_revision("../main"));
}

// Surrounding quotes and a weak "W/" prefix are stripped. Whatever remains must be usable as a
// plain blob file name, or the result is "".
TEST(HubNames, EtagsBecomeBlobNamesOnlyWhenSafe) {
  EXPECT_EQ(hub::blob_name_from_etag("\"abc123\""), "abc123");
  EXPECT_EQ(hub::blob_name_from_etag("W/\"abc123\""), "abc123");
  EXPECT_EQ(hub::blob_name_from_etag("abc-1.2_3"), "abc-1.2_3");
  for (const char* bad : {"", "\"\"", "\"../x\"", "a/b", ".hidden", "\"..\"", "a b"}) {
    EXPECT_EQ(hub::blob_name_from_etag(bad), "") << bad;
  }
  // A commit hash is 40 lowercase hex digits, and uppercase is refused.
  EXPECT_TRUE(hub::is_commit_hash("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(hub::is_commit_hash("0123456789ABCDEF0123456789abcdef01234567"));
  EXPECT_FALSE(hub::is_commit_hash("main"));
}

// The folder name is the kind's plural prefix with each "/" turned into "--". When
// percent_encode's flag is false, "/" is encoded; when it is true, "/" is kept. Other bytes are
// encoded one UTF-8 byte at a time, so "ü" becomes "%C3%BC".
TEST(HubNames, FoldersAndUrls) {
  EXPECT_EQ(hub::repo_folder_name(hub::RepoKind::kModel, "Qwen/Qwen2.5-7B-Instruct"),
            "models--Qwen--Qwen2.5-7B-Instruct");
  EXPECT_EQ(hub::repo_folder_name(hub::RepoKind::kDataset, "gpt2"), "datasets--gpt2");
  EXPECT_EQ(hub::percent_encode("refs/pr/1", false), "refs%2Fpr%2F1");
  EXPECT_EQ(hub::percent_encode("a b/ü.json", true), "a%20b/%C3%BC.json");
}

}  // namespace
