// Client settings from the environment, with the hub's usual variables and defaults.
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "platform/base/file.h"
#include "platform/hub/hub.h"

namespace hub {
namespace {

// Empty counts as unset, so HF_TOKEN set to nothing falls through to the next token source.
base::Error hub_error(std::string text) {
  return base::Error::of(base::ErrorKind::kHub, std::move(text));
}

// An environment variable; an empty value counts as unset.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

bool is_true(std::string value) {
  for (char& c : value) {
    // ASCII letters are lowercased, so "TRUE" and "On" count as true, while "0", "no" or any other
    // word counts as false.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::optional<std::string> home_dir() {
  if (auto home = env("HOME")) return home;
  // sysconf gives -1 when there is no set limit, hence the 16384-byte fallback; a failed lookup or
  // an empty home directory yields nothing, not an error.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_dir == nullptr || *pw.pw_dir == '\0')
    return std::nullopt;
  return std::string(pw.pw_dir);
}

// HF_HOME, else $XDG_CACHE_HOME/huggingface, else ~/.cache/huggingface.
std::optional<std::string> hf_home() {
  if (auto home = env("HF_HOME")) return home;
  if (auto xdg = env("XDG_CACHE_HOME")) return *xdg + "/huggingface";
  if (auto home = home_dir()) return *home + "/.cache/huggingface";
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  // Strips ASCII whitespace at both ends, such as a token file's trailing newline.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// The token and where it came from (for messages that must not show the token itself).
base::Result<std::optional<std::string>> find_token(const std::optional<std::string>& home) {
  // Only the first set source is read: HF_TOKEN, then HUGGING_FACE_HUB_TOKEN, then the file at
  // HF_TOKEN_PATH or else "token" under the hub home.
  std::optional<std::string> token;
  std::string source;
  if (auto t = env("HF_TOKEN")) {
    token = std::string(trim(*t));
    source = "HF_TOKEN";
  } else if (auto legacy = env("HUGGING_FACE_HUB_TOKEN")) {
    token = std::string(trim(*legacy));
    source = "HUGGING_FACE_HUB_TOKEN";
  } else {
    std::optional<std::string> path = env("HF_TOKEN_PATH");
    if (!path && home) path = *home + "/token";
    if (path) {
      // A missing or unreadable token file means no token.
      if (auto text = base::read_file_bytes(*path)) {
        token = std::string(trim(*text));
        source = "the token file " + *path;
      }
    }
  }
  // A value that trims to nothing, such as a file holding only a newline, means no token rather
  // than an error.
  if (!token || token->empty()) return std::optional<std::string>();
  for (char c : *token) {
    auto u = static_cast<unsigned char>(c);
    // Rejects space, control bytes, DEL and all non-ASCII bytes; the message names only the
    // source.
    if (u <= 0x20 || u >= 0x7f)
      return base::fail(hub_error(fmt::format(
          "the access token from {} contains characters that an HTTP header cannot carry "
          "(only printable ASCII without spaces is allowed)",
          source)));
  }
  return token;
}

base::Result<std::chrono::milliseconds> parse_timeout(const std::string& text) {
  double seconds = 0;
  // The whole text must parse as a number: "2.5" gives 2500 ms, while " 5", "5s", "nan" and
  // anything above 86400 are rejected.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) || seconds > 86400)
    return base::fail(hub_error(
        fmt::format("HF_HUB_DOWNLOAD_TIMEOUT must be a positive number of seconds, not {}",
                    base::debug_quote(text))));
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

base::Result<Settings> Settings::from_environment() {
  Settings s;
  if (auto endpoint = env("HF_ENDPOINT")) s.endpoint = *endpoint;
  std::optional<std::string> home = hf_home();
  // Without either cache variable the cache goes under the hub home; lacking that too is the only
  // failure before the token is read.
  if (auto cache = env("HF_HUB_CACHE")) {
    s.cache_dir = *cache;
  } else if (auto legacy = env("HUGGINGFACE_HUB_CACHE")) {
    s.cache_dir = *legacy;
  } else if (home) {
    s.cache_dir = *home + "/hub";
  } else {
    return base::fail(hub_error(
        "no home directory was found for the model-hub cache; set HF_HOME or HF_HUB_CACHE"));
  }
  // The hub home is passed even when a variable chose the cache directory, so the token file is
  // still looked for there.
  TRY_ASSIGN(s.token, find_token(home));
  if (auto offline = env("HF_HUB_OFFLINE")) s.offline = is_true(*offline);
  if (auto ca = env("SSL_CERT_FILE")) s.ca_file = *ca;
  if (auto dir = env("SSL_CERT_DIR")) s.ca_dir = *dir;
  if (auto timeout = env("HF_HUB_DOWNLOAD_TIMEOUT")) {
    TRY_ASSIGN(s.stall_timeout, parse_timeout(*timeout));
  }
  // A true value turns progress bars off; any other set value turns them on.
  if (auto quiet = env("HF_HUB_DISABLE_PROGRESS_BARS")) s.progress = !is_true(*quiet);
  return s;
}

}  // namespace hub
