// A prompt longer than the direct attention kernel takes, on the shipped trained model: the
// turbo path (one prompt pass, then steps against the caches) chooses the same tokens as the
// ghost path (the whole sequence through every layer at every step).
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "generation_fixture.h"

namespace generation_testing {
namespace {

TEST(LongPromptTest, TurboAnswersEqualGhostAnswers) {
  std::string prompt;
  for (int i = 0; i < 24; ++i)
    prompt += "Once upon a time there was a little girl named Lily. She liked to play outside. ";
  ASSERT_GT(prompt_ids(prompt).size(), 600u);
  std::string answers[2];
  for (const bool gpu : {false, true}) {
    auto engine = make_engine(engine_testing::shipped_model_path(), gpu);
    ASSERT_NE(engine, nullptr);
    const Generation g = generate_captured(*engine, prompt, 12);
    ASSERT_TRUE(g.text) << g.text.error().message();
    answers[gpu] = *g.text;
  }
  EXPECT_FALSE(answers[0].empty());
  EXPECT_EQ(answers[1], answers[0]);
}

}  // namespace
}  // namespace generation_testing
