// POSIX implementations of the file helpers.
#include "platform/base/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/utf8.h"

namespace base {
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> read_file_bytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::last_os());
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_file_text(const std::string& path) {
  TRY_ASSIGN(std::string text, read_file_bytes(path));
  if (!validate_utf8(text)) {
    return fail(Error::of(ErrorKind::kUtf8, "stream did not contain valid UTF-8"));
  }
  return text;
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::last_os());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(Error::last_os());
  uint64_t size = static_cast<uint64_t>(st.st_size);
  size_t map_len = size == 0 ? 1 : static_cast<size_t>(size);
  void* base = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return fail(Error::last_os());
  return MappedFile(static_cast<const std::byte*>(base), map_len, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : base_(other.base_), map_len_(other.map_len_), size_(other.size_) {
  other.base_ = nullptr;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    reset();
    base_ = other.base_;
    map_len_ = other.map_len_;
    size_ = other.size_;
    other.base_ = nullptr;
  }
  return *this;
}

MappedFile::~MappedFile() {
  reset();
}

void MappedFile::reset() {
  if (base_ != nullptr) ::munmap(const_cast<std::byte*>(base_), map_len_);
  base_ = nullptr;
}

}  // namespace base
