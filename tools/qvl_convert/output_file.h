// A file written whole or not at all: bytes go to a temporary file beside the target, which
// replaces the target only on commit(); dropped uncommitted, the temporary file is removed.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qvl {

class OutputFile {
 public:
  // Creates the temporary file. Errors: the OS error, with the path.
  static base::Result<OutputFile> create(const std::string& path);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  ~OutputFile();

  base::Status write(std::string_view bytes);
  // Writes `bytes` at `offset` (for a header patched after the body).
  base::Status write_at(uint64_t offset, std::string_view bytes);
  // Flushes to disk and renames the temporary file over the target.
  base::Status commit();

 private:
  OutputFile(int fd, std::string path, std::string temp_path)
      : fd_(fd), path_(std::move(path)), temp_path_(std::move(temp_path)) {}

  int fd_ = -1;
  std::string path_;
  std::string temp_path_;  // empty once committed or moved from
};

}  // namespace qvl
