// Names that become paths or URLs: repository ids, file names, revisions, ETags and commits.
// Everything that reaches the cache directory from outside passes through these checks.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace hub {

enum class RepoKind { kModel, kDataset, kSpace };

// "owner/name" or a bare "name": 1 or 2 components of letters, digits, '-', '_' and '.',
// none empty, none starting or ending with '-' or '.', no "--" and no ".." anywhere (the
// cache folder uses "--" as its separator), at most 96 bytes.
// Errors: kHub "invalid repository id ...".
base::Status validate_repo_id(std::string_view id);
// A relative path inside a repository: '/'-separated components, none empty, "." or "..",
// no leading '/', no backslash and no control character, at most 1024 bytes.
// Errors: kHub "invalid file name ...".
base::Status validate_filename(std::string_view filename);
// A branch, tag or commit: the rules of a file name (so "refs/pr/1" passes), at most 256 bytes.
base::Status validate_revision(std::string_view revision);

// True for a full commit id: 40 lowercase hexadecimal digits.
bool is_commit_hash(std::string_view text);
// An ETag header made into a blob name: a weak marker "W/" and surrounding quotes removed.
// Returns an empty string when the rest is not 1..128 bytes of [A-Za-z0-9_.-] not starting
// with '.', so that a server cannot name a path outside the blob folder.
std::string blob_name_from_etag(std::string_view etag);

// The cache folder of a repository: "models--owner--name" (datasets--, spaces--).
std::string repo_folder_name(RepoKind kind, std::string_view id);
// The URL path prefix of a repository kind: "" for models, "datasets/" and "spaces/".
std::string_view url_prefix(RepoKind kind);
// Percent-encodes everything but unreserved characters; '/' is kept when keep_slash is set.
std::string percent_encode(std::string_view text, bool keep_slash);

}  // namespace hub
