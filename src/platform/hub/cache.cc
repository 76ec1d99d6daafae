// Cache lookups and the atomic steps that add a downloaded file to the cache.
#include "platform/hub/cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>

#include "platform/base/file.h"

namespace hub {
namespace {

// It turns an errno value into a kHub error that names the action and the path, for example "could
// not create the folder X: " followed by the OS message.
base::Error os_error(std::string_view what, const std::string& path, int err) {
  return base::Error::of(base::ErrorKind::kHub, fmt::format("could not {} {}: {}", what, path,
                                                            base::Error::os(err).message()));
}

// A path with no slash has its parent in the current folder. For "/x" the result is empty, and
// make_dirs takes an empty path as nothing to do.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A name beside `path` that no other thread or process uses at the same moment.
std::string unique_sibling(const std::string& path) {
  // The process id keeps names from different processes apart. The atomic counter keeps apart
  // threads and successive calls within one process.
  static std::atomic<unsigned> counter{0};
  return fmt::format("{}.{}-{}.tmp", path, ::getpid(), counter.fetch_add(1));
}

// Replaces `path` by a symbolic link to `target`.
base::Status replace_with_symlink(const std::string& target, const std::string& path) {
  // The link is made under a fresh name and then renamed over `path`, so readers see either the
  // old entry or the new link. A name left over from before (EEXIST) is skipped by drawing a new
  // one. After 8 such collisions the function fails with EEXIST.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = unique_sibling(path);
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return base::fail(os_error("create the link", temp, errno));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return base::fail(os_error("create the link", path, err));
    }
    return {};
  }
  return base::fail(os_error("create the link", path, EEXIST));
}

}  // namespace

base::Status make_dirs(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  // stat follows symbolic links. An existing folder ends the recursion, and an existing non-folder
  // fails with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::fail(os_error("use the folder", path, ENOTDIR));
  }
  size_t slash = path.rfind('/');
  // Parents are created first, recursively. The check slash > 0 stops at a leading "/", so the
  // root is never passed to mkdir.
  if (slash != std::string::npos && slash > 0) TRY(make_dirs(path.substr(0, slash)));
  // EEXIST is accepted because another thread or process may create the same folder between the
  // stat and the mkdir.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return base::fail(os_error("create the folder", path, errno));
  return {};
}

RepoCache::RepoCache(const std::string& root, RepoKind kind, std::string_view id)
    : folder_(root + "/" + repo_folder_name(kind, id)) {}

std::string RepoCache::snapshot_path(std::string_view commit, std::string_view filename) const {
  return fmt::format("{}/snapshots/{}/{}", folder_, commit, filename);
}

std::optional<std::string> RepoCache::resolve(std::string_view revision) const {
  // A revision that is already a commit id needs no ref file.
  if (is_commit_hash(revision)) return std::string(revision);
  auto text = base::read_file_text(fmt::format("{}/refs/{}", folder_, revision));
  if (!text) return std::nullopt;
  std::string_view commit = *text;
  // Trailing newlines, carriage returns and spaces are trimmed before the 40-digit check, so
  // "abc…\n" in a ref file still resolves.
  while (!commit.empty() &&
         (commit.back() == '\n' || commit.back() == '\r' || commit.back() == ' '))
    commit.remove_suffix(1);
  if (!is_commit_hash(commit)) return std::nullopt;
  return std::string(commit);
}

std::optional<std::string> RepoCache::find(std::string_view revision,
                                           std::string_view filename) const {
  auto commit = resolve(revision);
  if (!commit) return std::nullopt;
  std::string path = snapshot_path(*commit, filename);
  struct stat st {};
  // stat follows the link: a dangling link or a folder is no cached file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

base::Status RepoCache::make_blobs_dir() const {
  return make_dirs(blobs_dir());
}

base::Result<std::string> RepoCache::store(TempFile& download, std::string_view blob,
                                           std::string_view commit, std::string_view revision,
                                           std::string_view filename) const {
  std::string blob_path = fmt::format("{}/{}", blobs_dir(), blob);
  // The blob is put in place first, so the snapshot link made next never points at a missing file.
  TRY(download.commit(blob_path));

  std::string snapshot = snapshot_path(commit, filename);
  TRY(make_dirs(parent_of(snapshot)));
  // From snapshots/{commit}/{dirs...}/{name} back up to the repository folder.
  std::string up = "../../";
  for (char c : filename) {
    if (c == '/') up += "../";
  }
  TRY(replace_with_symlink(fmt::format("{}blobs/{}", up, blob), snapshot));

  // A commit id resolves without a ref, so only other revision names get a refs file.
  if (revision != commit) {
    std::string ref = fmt::format("{}/refs/{}", folder_, revision);
    TRY(make_dirs(parent_of(ref)));
    // The ref is written to a temporary file in the same folder and committed to its name. A
    // concurrent resolve then reads either the old commit or the new one, never a partial write.
    TRY_ASSIGN(TempFile ref_file, TempFile::create(parent_of(ref), ".ref"));
    if (int err = ref_file.write(commit); err != 0)
      return base::fail(os_error("write", ref_file.path(), err));
    TRY(ref_file.commit(ref));
  }
  return snapshot;
}

}  // namespace hub
