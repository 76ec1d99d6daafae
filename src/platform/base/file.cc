// POSIX implementations of the file helpers.
#include "platform/base/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "platform/base/mapping_guard.h"
#include "platform/base/utf8.h"

namespace base {
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// What a file that is not a regular file is, in the words of its refusal.
const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Opens a file for reading without waiting: open() on a FIFO without a writer would block.
// Nothing is ever read from a non-blocking descriptor, since only regular files pass
// regular_size().
int open_for_reading(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

// The size of an open regular file. A directory is refused with the system's EISDIR
// error; other special files (FIFOs, devices, sockets) with a message naming the path.
Result<uint64_t> regular_size(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(Error::last_os());
  if (S_ISDIR(st.st_mode)) return fail(Error::os(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return fail_message(
        fmt::format("{} is not a regular file (it is {})", path, special_kind(st.st_mode)));
  }
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace

Result<std::string> read_file_bytes(const std::string& path) {
  UniqueFd fd(open_for_reading(path));
  if (fd.get() < 0) return fail(Error::last_os());
  TRY_ASSIGN(const uint64_t size, regular_size(fd.get(), path));
  // Read by the size found: a file that grows meanwhile is cut there, one that shrinks
  // ends early.
  std::string out;
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::exception&) {
    return fail_message(fmt::format("out of memory reading {} ({} bytes)", path, size));
  }
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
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

Result<MappedFile> MappedFile::open(const std::string& path, std::string_view what) {
  UniqueFd fd(open_for_reading(path));
  if (fd.get() < 0) return fail(Error::last_os());
  TRY_ASSIGN(const uint64_t size, regular_size(fd.get(), path));
  size_t map_len = size == 0 ? 1 : static_cast<size_t>(size);
  void* base = ::mmap(nullptr, map_len, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return fail(Error::last_os());
  register_mapping(base, map_len, what, path);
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
  if (base_ != nullptr) {
    unregister_mapping(base_);
    ::munmap(const_cast<std::byte*>(base_), map_len_);
  }
  base_ = nullptr;
}

}  // namespace base
