// Validation and encoding of repository ids, file names, revisions, ETags and commits.
#include "platform/hub/names.h"

#include <fmt/format.h>

namespace hub {
namespace {

// This same character set limits both repository id parts and blob names.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

base::Error invalid(std::string_view what, std::string_view text, std::string_view why) {
  return base::Error::of(base::ErrorKind::kHub,
                         fmt::format("invalid {} {}: {}", what, base::debug_quote(text), why));
}

// The check shared by file names and revisions.
base::Status validate_relative_path(std::string_view what, std::string_view text, size_t max_len) {
  // The path is split on '/' and every component is checked. A leading '/' is rejected outright,
  // and a trailing '/' leaves a final empty component: "a/" fails on the part after the slash.
  if (text.empty()) return base::fail(invalid(what, text, "it is empty"));
  if (text.size() > max_len)
    return base::fail(invalid(what, text, fmt::format("it is longer than {} bytes", max_len)));
  if (text.front() == '/') return base::fail(invalid(what, text, "it is an absolute path"));
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f)
      return base::fail(invalid(what, text, "it contains a control character"));
    if (c == '\\') return base::fail(invalid(what, text, "it contains a backslash"));
  }
  size_t start = 0;
  // Using <= lets the loop visit that final component when the text ends in '/'. The loop ends
  // once start passes the size, one past the last slash.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return base::fail(invalid(what, text, "it has an empty path component"));
    if (part == "." || part == "..")
      return base::fail(invalid(what, text, "it has a \".\" or \"..\" path component"));
    start = end + 1;
  }
  return {};
}

}  // namespace

base::Status validate_repo_id(std::string_view id) {
  constexpr std::string_view kWhat = "repository id";
  if (id.empty()) return base::fail(invalid(kWhat, id, "it is empty"));
  if (id.size() > 96) return base::fail(invalid(kWhat, id, "it is longer than 96 bytes"));
  size_t slash = id.find('/');
  if (slash != std::string_view::npos && id.find('/', slash + 1) != std::string_view::npos)
    return base::fail(invalid(kWhat, id, "it has more than one '/' (expected \"owner/name\")"));
  // '/' becomes "--" in the cache folder name, so allowing "--" would let "a--b/c" and "a/b--c"
  // share the folder "models--a--b--c".
  if (id.find("--") != std::string_view::npos || id.find("..") != std::string_view::npos)
    return base::fail(invalid(kWhat, id, "it contains \"--\" or \"..\""));
  auto check_part = [&](std::string_view part) -> base::Status {
    if (part.empty()) return base::fail(invalid(kWhat, id, "it has an empty owner or name"));
    for (char c : part) {
      if (!is_name_char(c))
        return base::fail(invalid(kWhat, id, "only letters, digits, '-', '_' and '.' are allowed"));
    }
    // Each part is checked after the character test, so by now a part holds only name characters.
    if (part.front() == '-' || part.front() == '.' || part.back() == '-' || part.back() == '.')
      return base::fail(invalid(kWhat, id, "a part starts or ends with '-' or '.'"));
    return {};
  };
  if (slash == std::string_view::npos) return check_part(id);
  TRY(check_part(id.substr(0, slash)));
  TRY(check_part(id.substr(slash + 1)));
  return {};
}

base::Status validate_filename(std::string_view filename) {
  return validate_relative_path("file name", filename, 1024);
}

base::Status validate_revision(std::string_view revision) {
  return validate_relative_path("revision", revision, 256);
}

bool is_commit_hash(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string blob_name_from_etag(std::string_view etag) {
  // A weak ETag 'W/"abc"' becomes 'abc'. Quotes are removed only when both ends have them.
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
    etag = etag.substr(1, etag.size() - 2);
  // A leading '.' is refused so the name can never be "." or "..". Only name characters remain
  // after this, so no '/' can appear.
  if (etag.empty() || etag.size() > 128 || etag.front() == '.') return {};
  for (char c : etag) {
    if (!is_name_char(c)) return {};
  }
  return std::string(etag);
}

std::string repo_folder_name(RepoKind kind, std::string_view id) {
  std::string out;
  switch (kind) {
    case RepoKind::kModel:
      out = "models";
      break;
    case RepoKind::kDataset:
      out = "datasets";
      break;
    case RepoKind::kSpace:
      out = "spaces";
      break;
  }
  out += "--";
  // Each '/' becomes "--": a model "owner/name" gives "models--owner--name".
  for (char c : id) {
    if (c == '/') {
      out += "--";
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view url_prefix(RepoKind kind) {
  switch (kind) {
    case RepoKind::kModel:
      return "";
    case RepoKind::kDataset:
      return "datasets/";
    case RepoKind::kSpace:
      return "spaces/";
  }
  // This is reached only for a value outside the three enumerators.
  return "";
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  std::string out;
  for (char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += c;
    } else {
      // The cast to unsigned char gives bytes of 0x80 and above two hex digits, such as 0xC3 as
      // "%C3". "a b/c" with keep_slash becomes "a%20b/c", and without it "a%20b%2Fc".
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

}  // namespace hub
