// A file being written under a unique temporary name, removed unless it is renamed into place.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace hub {

class TempFile {
 public:
  // Creates "{dir}/{stem}.XXXXXX.incomplete" (mode 0644) for writing. Errors: the OS error
  // with the folder named.
  static base::Result<TempFile> create(const std::string& dir, std::string_view stem);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes and removes the file unless it was renamed.
  ~TempFile();

  // Appends bytes; returns 0 or the errno of the failed write (ENOSPC for a full disk).
  int write(std::string_view bytes);
  uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }

  // Flushes to the disk, closes and renames the file to target (atomically replacing what
  // is there). Errors: the OS error of fsync, close or rename, with the paths named.
  base::Status commit(const std::string& target);

 private:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
};

}  // namespace hub
