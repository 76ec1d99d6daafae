// write(2)-based console output with a sticky failure record.
#include "platform/base/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "platform/base/error.h"

namespace base {
namespace {

// Set once by the first failing write to standard output; write_line's exchange lets only that
// write record its text, and the mutex guards g_failure between that writer and output_failure's
// copy.
std::atomic<bool> g_failed{false};
std::mutex g_failure_mutex;
std::string g_failure;

// Writes all bytes; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take fewer bytes than offered; the loop drops what was taken and retries an
    // interrupted call, so only a real error ends it early with that errno.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

void write_line(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  int err = write_all(fd, line);
  // Failures on standard error are never recorded, and neither is any failure on standard output
  // after the first.
  if (err != 0 && fd == STDOUT_FILENO && !g_failed.exchange(true)) {
    std::lock_guard lock(g_failure_mutex);
    g_failure = Error::os(err).message();
  }
}

}  // namespace

void ignore_sigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

void out_line(std::string_view text) {
  write_line(STDOUT_FILENO, text);
}
void err_line(std::string_view text) {
  write_line(STDERR_FILENO, text);
}
void err_text(std::string_view text) {
  write_all(STDERR_FILENO, text);
}

bool output_failed() {
  return g_failed.load();
}

std::string output_failure() {
  std::lock_guard lock(g_failure_mutex);
  return g_failure;
}

}  // namespace base
