// A model file cut short under a running engine: the next weight load faults in the mapping,
// and the run ends with a message naming the file instead of a bare SIGBUS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "engine_fixture.h"
#include "platform/base/mapping_guard.h"
#include "quenvale/engine.h"
#include "quibe/pool_manager.h"

namespace engine_testing {
namespace {

TEST(TruncatedModelTest, CutShortWhileGeneratingEndsWithTheMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool turbo : {false, true}) {
    SCOPED_TRACE(turbo ? "turbo" : "ghost");
    EXPECT_EXIT(
        {
          base::exit_on_mapping_fault("Error: ");
          qvl_testing::TempDir dir;
          qvl_testing::ModelSizes sizes;
          std::string model = write_fixture_model(dir, "tiny.qvl", sizes, qvl::Coding::k4Bit, 9);
          auto engine = quenvale::InferenceEngine::create(
              turbo ? std::optional<uint64_t>(0) : std::nullopt, quibe::PoolManager::create(),
              model, shipped_tokenizer_path());
          if (!engine) std::_Exit(3);
          if (::truncate(model.c_str(), 0) != 0) std::_Exit(4);
          (void)(*engine)->generate("hi", 1);
          std::_Exit(5);  // not reached: the first weight load faults
        },
        // A matcher, not a regular expression: this binary links Oniguruma, whose POSIX
        // regcomp/regexec shadow the C library's that the test framework expects.
        testing::ExitedWithCode(1),
        testing::AllOf(testing::StartsWith("Error: the model file /"),
                       testing::EndsWith("/tiny.qvl changed while in use (it was cut short)\n")));
  }
}

}  // namespace
}  // namespace engine_testing
