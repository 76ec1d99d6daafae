// The progress bar's line, and that a bar off a terminal draws nothing.
#include "platform/hub/progress.h"

#include <gtest/gtest.h>

namespace {

// The bar is 30 cells wide and rounds down: 512 of 2048 is 25%, and 30 × 0.25 = 7.5 gives 7 "#".
// Sizes step up at 1024 with one decimal, so 3000 B shows as "2.9 KiB". With no total, the line
// shows only the bytes so far and the rate.
TEST(HubProgress, Lines) {
  EXPECT_EQ(hub::human_bytes(512), "512 B");
  EXPECT_EQ(hub::human_bytes(1536), "1.5 KiB");
  EXPECT_EQ(hub::human_bytes(27.4 * 1024 * 1024), "27.4 MiB");
  EXPECT_EQ(hub::render_progress("config.json", 512, 2048, 1024),
            "config.json  [#######-----------------------]  25%  512 B / 2.0 KiB  1.0 KiB/s");
  EXPECT_EQ(hub::render_progress("f", 4096, 4096, 0),
            "f  [##############################] 100%  4.0 KiB / 4.0 KiB  0 B/s");
  EXPECT_EQ(hub::render_progress("f", 3000, std::nullopt, 2048), "f  2.9 KiB  2.0 KiB/s");
}

// A bar built with false must write nothing to stderr through set_total, update, finish and its
// destructor.
TEST(HubProgress, DisabledBarDrawsNothing) {
  testing::internal::CaptureStderr();
  {
    hub::ProgressBar bar("f", false);
    bar.set_total(10);
    bar.update(5);
    bar.finish();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
