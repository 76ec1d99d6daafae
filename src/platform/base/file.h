// Files: whole-file reads, existence tests, and a read-only memory mapping that owns itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace base {

// Owns a file descriptor and closes it on destruction (a negative value owns nothing).
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads a whole file as UTF-8 text. Errors: those of read_file_bytes, or a kOs-style
// "stream did not contain valid UTF-8" error (kind kUtf8) for content that is not UTF-8.
Result<std::string> read_file_text(const std::string& path);
// Reads a whole regular file as bytes, as many as its size when opened. The file is opened
// without waiting, so a FIFO never blocks. Errors: the OS error of open/read; EISDIR for a
// directory; "<path> is not a regular file (it is a FIFO)" and the like for other special
// files; "out of memory reading <path> (N bytes)".
Result<std::string> read_file_bytes(const std::string& path);
// True when stat() succeeds on the path (symbolic links followed).
bool path_exists(const std::string& path);

// A read-only, shared mapping of a whole file, made at offset 0. The file descriptor is
// closed before open() returns. An empty file is mapped with length 1 (a mapping cannot be
// empty); size() still reports the file's size. Movable, not copyable; unmaps on destruction.
class MappedFile {
 public:
  // Errors: the OS error of open, fstat or mmap, and the refusals of read_file_bytes for
  // directories and other files that are not regular files. The mapping is registered with
  // the mapping guard (mapping_guard.h) as a `what` ("file", "model file") at `path`.
  static Result<MappedFile> open(const std::string& path, std::string_view what = "file");

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's size when it was opened.
  uint64_t size() const { return size_; }
  const std::byte* data() const { return base_; }
  std::span<const std::byte> bytes() const { return {base_, static_cast<size_t>(size_)}; }

 private:
  MappedFile(const std::byte* base, size_t map_len, uint64_t size)
      : base_(base), map_len_(map_len), size_(size) {}
  void reset();

  const std::byte* base_ = nullptr;
  size_t map_len_ = 0;
  uint64_t size_ = 0;
};

}  // namespace base
