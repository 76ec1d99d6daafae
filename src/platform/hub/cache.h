// The on-disk cache of one repository, in the hub's shared layout:
// {root}/models--{owner}--{name}/{blobs/{etag}, refs/{revision}, snapshots/{commit}/{file}}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/hub/names.h"
#include "platform/hub/temp_file.h"

namespace hub {

class RepoCache {
 public:
  // The id, and later the revision and file names, must have passed the checks of names.h.
  RepoCache(const std::string& root, RepoKind kind, std::string_view id);

  const std::string& folder() const { return folder_; }
  std::string blobs_dir() const { return folder_ + "/blobs"; }
  std::string snapshot_path(std::string_view commit, std::string_view filename) const;

  // The commit that refs/{revision} names, or the revision itself when it is a commit id;
  // nothing when there is no ref or it does not hold a commit id.
  std::optional<std::string> resolve(std::string_view revision) const;
  // The snapshot path of a cached file of the revision, when the file is there.
  std::optional<std::string> find(std::string_view revision, std::string_view filename) const;

  // Creates the blob folder (and the folders above it). Errors: the OS error, path named.
  base::Status make_blobs_dir() const;
  // Moves a complete download into blobs/{blob}, links snapshots/{commit}/{filename} to it
  // and, for a revision that is not the commit itself, writes refs/{revision}. Each step is
  // an atomic rename. Returns the snapshot path. Errors: the OS error, path named.
  base::Result<std::string> store(TempFile& download, std::string_view blob,
                                  std::string_view commit, std::string_view revision,
                                  std::string_view filename) const;

 private:
  std::string folder_;
};

// Creates a folder and its missing parents (mode 0755). Errors: the OS error, path named.
base::Status make_dirs(const std::string& path);

}  // namespace hub
