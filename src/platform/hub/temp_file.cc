// Temporary files written next to their final place and renamed there when complete.
#include "platform/hub/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace hub {
namespace {

base::Error os_error(std::string_view what, const std::string& path, int err) {
  return base::Error::of(base::ErrorKind::kHub, fmt::format("could not {} {}: {}", what, path,
                                                            base::Error::os(err).message()));
}

}  // namespace

base::Result<TempFile> TempFile::create(const std::string& dir, std::string_view stem) {
  constexpr std::string_view kSuffix = ".incomplete";
  std::string path = fmt::format("{}/{}.XXXXXX{}", dir, stem, kSuffix);
  // mkostemps replaces the six X's with unique characters, leaving the suffix of the given length
  // alone, and creates the file exclusively with close-on-exec.
  int fd = ::mkostemps(path.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) return base::fail(os_error("create a temporary file in", dir, errno));
  ::fchmod(fd, 0644);
  return TempFile(fd, std::move(path));
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), size_(other.size_) {
  // With no descriptor and no path left, the moved-from object's destructor neither closes nor
  // removes the file.
  other.fd_ = -1;
  other.path_.clear();
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

int TempFile::write(std::string_view bytes) {
  if (fd_ < 0) return EBADF;
  while (!bytes.empty()) {
    // Loops over short writes and retries on EINTR; size_ keeps the bytes already written even
    // when a later write fails.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    size_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

base::Status TempFile::commit(const std::string& target) {
  if (::fsync(fd_) != 0) return base::fail(os_error("flush", path_, errno));
  int fd = fd_;
  // Cleared before close so the destructor never closes the descriptor twice, even when close
  // fails; path_ is kept until rename succeeds, so any failure leaves the file to be removed.
  fd_ = -1;
  if (::close(fd) != 0) return base::fail(os_error("close", path_, errno));
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return base::fail(os_error("move the download into place at", target, errno));
  path_.clear();
  return {};
}

}  // namespace hub
