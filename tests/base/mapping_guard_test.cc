// The mapping guard: a fault in a mapped file that was cut short ends the process with a
// message naming the file; any other SIGBUS keeps its default action.
#include "platform/base/mapping_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "platform/base/file.h"
#include "support/qvl_writer.h"

namespace {

using qvl_testing::TempDir;

constexpr size_t kFileBytes = 3 * 4096;

class MappingGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    path_ = dir_.file("data.bin");
    std::ofstream(path_, std::ios::binary) << std::string(kFileBytes, 'q');
  }
  // Cuts the file to nothing and reads the mapping's last byte.
  static void cut_and_touch(const base::MappedFile& map, const std::string& path) {
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    volatile std::byte last = map.data()[map.size() - 1];
    (void)last;
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(MappingGuardTest, FileCutShortEndsWithTheMessage) {
  EXPECT_EXIT(
      {
        base::exit_on_mapping_fault("Error: ");
        // Mappings that come and go free their places in the table.
        for (int i = 0; i < 200; ++i) (void)base::MappedFile::open(path_);
        auto map = base::MappedFile::open(path_, "model file");
        if (!map) std::_Exit(3);
        cut_and_touch(*map, path_);
        std::_Exit(4);  // not reached: the read faults
      },
      testing::ExitedWithCode(1),
      // The child runs the test afresh, in a temporary folder of its own.
      "^Error: the model file /.*/data[.]bin changed while in use [(]it was cut short[)]\n$");
}

TEST_F(MappingGuardTest, OtherSigbusKeepsTheDefaultAction) {
  // A mapping that is no longer registered faults as before.
  EXPECT_EXIT(
      {
        base::exit_on_mapping_fault("Error: ");
        auto map = base::MappedFile::open(path_);
        if (!map) std::_Exit(3);
        base::unregister_mapping(map->data());
        cut_and_touch(*map, path_);
        std::_Exit(4);
      },
      testing::KilledBySignal(SIGBUS), "");
  // A SIGBUS that no fault raised.
  EXPECT_EXIT(
      {
        base::exit_on_mapping_fault("Error: ");
        auto map = base::MappedFile::open(path_);
        std::raise(SIGBUS);
        std::_Exit(4);
      },
      testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
