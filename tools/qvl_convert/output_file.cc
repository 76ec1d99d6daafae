// The temporary-file-and-rename writer (POSIX descriptors).
#include "qvl_convert/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qvl {
namespace {

base::Error os_error(const std::string& path) {
  return base::Error::last_os().with_context(path);
}

}  // namespace

// mkstemp replaces the six X's with a unique suffix, creating the file beside the target so the
// later rename stays within one directory.
base::Result<OutputFile> OutputFile::create(const std::string& path) {
  std::string temp = path + ".partial-XXXXXX";
  // mkstemp opens the file with mode 0600; the fchmod after the check widens it to 0644, so the
  // renamed file has ordinary permissions.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::fail(os_error(temp));
  ::fchmod(fd, 0644);
  return OutputFile(fd, path, std::move(temp));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), temp_path_(std::move(other.temp_path_)) {
  // Leaving other with no descriptor and no temporary path keeps its destructor from closing or
  // removing what this object now owns.
  other.fd_ = -1;
  other.temp_path_.clear();
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  // An output dropped before commit, or whose commit failed, has its temporary file removed here.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

base::Status OutputFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted writes are retried, and the loop also continues after partial writes until
      // every byte is out.
      if (errno == EINTR) continue;
      return base::fail(os_error(temp_path_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status OutputFile::write_at(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error(temp_path_));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    // The offset moves with each partial pwrite, so the next write continues where the last one
    // stopped.
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

base::Status OutputFile::commit() {
  if (::fsync(fd_) != 0) return base::fail(os_error(temp_path_));
  const int fd = fd_;
  // fd_ is cleared before close so the destructor never closes it twice, even if close fails;
  // temp_path_ stays set until the rename succeeds, so any failure still removes the temporary
  // file.
  fd_ = -1;
  if (::close(fd) != 0) return base::fail(os_error(temp_path_));
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) return base::fail(os_error(path_));
  // Cleared so the destructor leaves the committed file alone.
  temp_path_.clear();
  return {};
}

}  // namespace qvl
