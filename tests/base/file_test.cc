// Whole-file reads and mappings: regular files by their size; FIFOs, devices and
// directories refused at once, naming the path.
#include "platform/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "support/qvl_writer.h"

namespace {

using qvl_testing::TempDir;

struct SpecialCase {
  std::string name;
  // make creates the special file inside the temporary directory and returns its path.
  std::function<std::string(const TempDir&)> make;  // returns the path
  std::string error;                                // after the path; empty: EISDIR
};

std::vector<SpecialCase> special_cases() {
  return {
      {"fifo",
       [](const TempDir& d) {
         std::string p = d.file("fifo");
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       " is not a regular file (it is a FIFO)"},
      {"link to /dev/null",
       [](const TempDir& d) {
         std::string p = d.file("null");
         // The link resolves to a character device, and the expected message names the link's
         // path, not its target.
         EXPECT_EQ(::symlink("/dev/null", p.c_str()), 0);
         return p;
       },
       " is not a regular file (it is a character device)"},
      {"directory", [](const TempDir& d) { return d.path(); }, ""},
  };
}

// Opens the FIFO's writing end whenever a reader waits on it, so that a reader that opens it
// the blocking way finishes (and fails its test) instead of hanging.
class FifoUnblocker {
 public:
  explicit FifoUnblocker(std::string path)
      : thread_([this, path = std::move(path)] {
          while (!done_.load()) {
            // A nonblocking open for writing succeeds only while a reader has the FIFO open or is
            // waiting to open it, and that open lets a blocked reader's open return. Otherwise the
            // call fails and the loop retries after 1 ms.
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  // Setting the flag and joining ensures the thread has stopped before the path's directory is
  // removed.
  ~FifoUnblocker() {
    done_.store(true);
    thread_.join();
  }

 private:
  // done_ is declared before thread_, so it is initialised before the thread starts reading it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

void expect_refusal(const base::Error& e, const std::string& path, const SpecialCase& c) {
  if (c.error.empty()) {
    EXPECT_EQ(e.kind(), base::ErrorKind::kOs);
    // A directory is refused by the operating system with EISDIR, whose message does not name the
    // path.
    EXPECT_EQ(e.message(), "Is a directory (os error 21)");
  } else {
    EXPECT_EQ(e.message(), path + c.error);
  }
}

TEST(FileTest, SpecialFilesAreRefusedWithoutWaiting) {
  TempDir dir;
  for (const SpecialCase& c : special_cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(dir);
    // For paths that are not FIFOs, the unblocker's opens simply fail or close again.
    FifoUnblocker unblocker(path);
    auto bytes = base::read_file_bytes(path);
    // ASSERT stops the case before error() could be called on a result that succeeded.
    ASSERT_FALSE(bytes);
    expect_refusal(bytes.error(), path, c);
    auto text = base::read_file_text(path);
    ASSERT_FALSE(text);
    expect_refusal(text.error(), path, c);
    auto map = base::MappedFile::open(path);
    ASSERT_FALSE(map);
    expect_refusal(map.error(), path, c);
  }
}

TEST(FileTest, RegularFilesAreReadWhole) {
  TempDir dir;
  const std::string path = dir.file("f.bin");
  // A NUL at index 5 and a 'z' at the end check that the read neither stops at a NUL nor drops the
  // last byte of a large file.
  std::string content(200000, 'a');
  content[5] = '\0';
  content.back() = 'z';
  std::ofstream(path, std::ios::binary) << content;
  auto bytes = base::read_file_bytes(path);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, content);
  std::ofstream(dir.file("empty"));
  // value_or("x") tells an empty read apart from a failure.
  EXPECT_EQ(base::read_file_bytes(dir.file("empty")).value_or("x"), "");
  auto missing = base::read_file_bytes(dir.file("missing"));
  ASSERT_FALSE(missing);
  // A missing file gives the plain OS message without the path.
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
