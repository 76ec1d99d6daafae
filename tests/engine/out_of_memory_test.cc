// Allocation failures never end a run by an exception: engine construction and generation
// turn them into error values, and the command line prints its usual failure lines.
// This binary replaces operator new with one that can be told to fail the n-th allocation
// from now (outside the AddressSanitizer build, whose own operator new dies instead).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>

#include "engine_fixture.h"
#include "quenvale/engine.h"
#include "quibe/pool_manager.h"

namespace {

// The allocations left before one fails; negative: none fails.
std::atomic<long> g_allocations_before_failure{-1};

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_OWN_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_OWN_NEW 0
#endif
#endif
#ifndef QV_TEST_OWN_NEW
#define QV_TEST_OWN_NEW 1
#endif

#if QV_TEST_OWN_NEW
void* operator new(std::size_t n) {
  if (g_allocations_before_failure.load(std::memory_order_relaxed) >= 0 &&
      g_allocations_before_failure.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
#endif

namespace engine_testing {
namespace {

using qvl_testing::ModelSizes;
using qvl_testing::TempDir;

// Fails the allocation `after` allocations from now, until destroyed.
class FailingAllocation {
 public:
  explicit FailingAllocation(long after) { g_allocations_before_failure.store(after); }
  ~FailingAllocation() { g_allocations_before_failure.store(-1); }
};

class OutOfMemoryTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator dies instead of throwing";
    model_ = write_fixture_model(dir_, "tiny.qvl", sizes_, qvl::Coding::k8Bit, 4);
    ASSERT_FALSE(model_.empty());
  }
  static std::shared_ptr<quibe::PoolManager> pools() {
    auto manager = quibe::PoolManager::create();
    quibe::register_default_pools(*manager);
    return manager;
  }
  base::Result<std::unique_ptr<quenvale::InferenceEngine>> create(bool turbo) {
    return quenvale::InferenceEngine::create(turbo ? std::optional<uint64_t>(0) : std::nullopt,
                                             pools(), model_, shipped_tokenizer_path());
  }

  TempDir dir_;
  ModelSizes sizes_;
  std::string model_;
};

// Allocations at the start, in the middle and near the end of construction and generation.
constexpr long kFailurePoints[] = {0, 1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 30000};

TEST_F(OutOfMemoryTest, ConstructionFailsWithAnErrorValue) {
  size_t out_of_memory = 0;
  for (bool turbo : {false, true}) {
    for (long after : kFailurePoints) {
      SCOPED_TRACE(testing::Message() << (turbo ? "turbo" : "ghost") << ", allocation " << after);
      testing::internal::CaptureStdout();
      std::optional<base::Result<std::unique_ptr<quenvale::InferenceEngine>>> engine;
      std::string escaped;
      // The arguments are made before allocations may fail.
      auto manager = pools();
      std::optional<std::string> model = model_;
      std::optional<std::string> tokenizer = shipped_tokenizer_path();
      try {
        FailingAllocation failing(after);
        engine = quenvale::InferenceEngine::create(
            turbo ? std::optional<uint64_t>(0) : std::nullopt, std::move(manager), std::move(model),
            std::move(tokenizer));
      } catch (const std::exception& e) {
        escaped = e.what();
      }
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(escaped, "") << "an exception left construction";
      if (engine && !*engine) {
        out_of_memory += engine->error().message() == "out of memory while starting the engine";
      }
    }
  }
  EXPECT_GT(out_of_memory, 0u);
}

TEST_F(OutOfMemoryTest, GenerationFailsWithAnErrorValue) {
  size_t out_of_memory = 0;
  for (bool turbo : {false, true}) {
    testing::internal::CaptureStdout();
    auto engine = create(turbo);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(engine) << engine.error().message();
    for (long after : kFailurePoints) {
      SCOPED_TRACE(testing::Message() << (turbo ? "turbo" : "ghost") << ", allocation " << after);
      testing::internal::CaptureStdout();
      std::optional<base::Result<std::string>> answer;
      std::string escaped;
      try {
        FailingAllocation failing(after);
        answer = (*engine)->generate("hi", 2);
      } catch (const std::exception& e) {
        escaped = e.what();
      }
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(escaped, "") << "an exception left generation";
      if (answer && !*answer) {
        out_of_memory += answer->error().message() == "out of memory while generating";
      }
    }
    // The engine still answers once memory is back.
    testing::internal::CaptureStdout();
    auto again = (*engine)->generate("hi", 2);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(again) << again.error().message();
  }
  EXPECT_GT(out_of_memory, 0u);
}

// A tokenizer file larger than the memory the program may use: the usual failure lines.
TEST_F(OutOfMemoryTest, TokenizerTooLargeForMemoryPrintsTheFailureLines) {
  const std::string tokenizer = dir_.file("huge.json");
  { std::ofstream touch(tokenizer); }
  ASSERT_EQ(::truncate(tokenizer.c_str(), int64_t{64} << 30), 0);  // sparse: no disk used
  ProcessSpec spec = quenvale_spec({"--model", model_, "--tokenizer", tokenizer, "hi"},
                                   {{"OMP_NUM_THREADS", "1"}, {"OPENBLAS_NUM_THREADS", "1"}});
  spec.address_space_limit = uint64_t{2} << 30;
  spec.timeout_seconds = 120;
  ProcessResult r = run_process(spec);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "❌ Failed to initialize Quenvale: out of memory reading " + tokenizer +
                       " (68719476736 bytes)\n"
                       "   (Make sure you provided a valid model path via --model)\n");
}

}  // namespace
}  // namespace engine_testing
