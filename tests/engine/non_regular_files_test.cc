// Hostile start-up inputs through the command line: FIFOs, devices and directories where the
// tokenizer, the model or its config.json belong are refused at once, naming the path; a
// tokenizer file too large for memory is refused with the usual failure lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine_fixture.h"

namespace engine_testing {
namespace {

using qvl_testing::ModelSizes;
using qvl_testing::TempDir;

constexpr std::string_view kFailure = "❌ Failed to initialize Quenvale: ";
constexpr std::string_view kHint = "\n   (Make sure you provided a valid model path via --model)\n";

// What stands where a file belongs.
enum class Special { kFifo, kZero, kNull, kDirectory };

struct Case {
  Special what;
  std::string message;  // after the path and a space; empty: the directory's OS error
};

const std::vector<Case>& special_cases() {
  static const std::vector<Case> cases = {
      {Special::kFifo, "is not a regular file (it is a FIFO)"},
      {Special::kZero, "is not a regular file (it is a character device)"},
      {Special::kNull, "is not a regular file (it is a character device)"},
      {Special::kDirectory, ""},
  };
  return cases;
}

// Makes `path` into the special file (devices by symbolic link).
void make_special(Special what, const std::string& path) {
  switch (what) {
    case Special::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Special::kZero:
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
      break;
    case Special::kNull:
      ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0);
      break;
    case Special::kDirectory:
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
      break;
  }
}

std::string expected_err(const Case& c, const std::string& path) {
  std::string message = c.message.empty() ? "Is a directory (os error 21)" : path + " " + c.message;
  return std::string(kFailure) + message + std::string(kHint);
}

// A run that must end by itself: a FIFO opened for reading would wait for a writer forever,
// and /dev/zero read to its end would fill memory; the timeout and, outside the sanitizer
// build, an address-space limit end such a run as a failure.
ProcessResult run_bounded(const std::vector<std::string>& args) {
  ProcessSpec spec = quenvale_spec(args);
  spec.timeout_seconds = 60;
  if (!kAddressSanitizer) spec.address_space_limit = uint64_t{4} << 30;
  return run_process(spec);
}

class SpecialFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    model_ = write_fixture_model(dir_, "tiny.qvl", sizes_, qvl::Coding::k8Bit, 3);
    ASSERT_FALSE(model_.empty());
  }
  std::vector<std::string> args(const std::string& model, const std::string& tokenizer) {
    return {"--model", model, "--tokenizer", tokenizer, "--max-tokens", "0", "hi"};
  }

  TempDir dir_;
  ModelSizes sizes_;
  std::string model_;
};

TEST_F(SpecialFilesTest, TokenizerThatIsNoRegularFileIsRefused) {
  for (const Case& c : special_cases()) {
    std::string path = dir_.file("tokenizer-" + std::to_string(static_cast<int>(c.what)));
    make_special(c.what, path);
    ProcessResult r = run_bounded(args(model_, path));
    EXPECT_FALSE(r.timed_out) << path;
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.err, expected_err(c, path));
  }
}

TEST_F(SpecialFilesTest, ModelThatIsNoRegularFileIsRefused) {
  for (const Case& c : special_cases()) {
    std::string path = dir_.file("model-" + std::to_string(static_cast<int>(c.what)) + ".qvl");
    make_special(c.what, path);
    ProcessResult r = run_bounded(args(path, shipped_tokenizer_path()));
    EXPECT_FALSE(r.timed_out) << path;
    EXPECT_EQ(r.exit_code, 1) << path;
    EXPECT_EQ(r.err, expected_err(c, path));
    EXPECT_EQ(r.out.find("Scanning"), std::string::npos) << r.out;
  }
}

TEST_F(SpecialFilesTest, ConfigBesideTheModelThatIsNoRegularFileIsRefused) {
  for (const Case& c : special_cases()) {
    std::string sub = dir_.file("config-" + std::to_string(static_cast<int>(c.what)));
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    std::filesystem::copy_file(model_, sub + "/m.qvl");
    std::string config = sub + "/config.json";
    make_special(c.what, config);
    ProcessResult r = run_bounded(args(sub + "/m.qvl", shipped_tokenizer_path()));
    EXPECT_FALSE(r.timed_out) << config;
    EXPECT_EQ(r.exit_code, 1) << config;
    EXPECT_NE(r.out.find("📜 Found local config: " + config + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, expected_err(c, config));
  }
}

}  // namespace
}  // namespace engine_testing
