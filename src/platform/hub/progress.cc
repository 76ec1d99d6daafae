// Rendering and throttled drawing of the download progress bar.
#include "platform/hub/progress.h"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/base/console.h"

namespace hub {
namespace {

constexpr int kBarWidth = 30;

}  // namespace

std::string human_bytes(double bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Values are divided by 1024 until they fall below it, stopping at TiB: 1536 gives "1.5 KiB",
  // and 1023 stays "1023 B".
  if (bytes < 1024) return fmt::format("{} B", static_cast<uint64_t>(bytes));
  int unit = -1;
  while (bytes >= 1024 && unit < 3) {
    bytes /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", bytes, kUnits[unit]);
}

std::string render_progress(std::string_view label, uint64_t done, std::optional<uint64_t> total,
                            double bytes_per_second) {
  std::string rate = human_bytes(bytes_per_second) + "/s";
  if (!total || *total == 0) return fmt::format("{}  {}  {}", label, human_bytes(done), rate);
  // The fraction is capped at 1 and truncated into the 30-cell bar: done 50 of total 200 gives
  // 0.25, 7 filled cells and "25%".
  double fraction = std::min(1.0, static_cast<double>(done) / static_cast<double>(*total));
  int filled = static_cast<int>(fraction * kBarWidth);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(kBarWidth - filled), '-');
  return fmt::format("{}  [{}] {:3d}%  {} / {}  {}", label, bar, static_cast<int>(fraction * 100),
                     human_bytes(done), human_bytes(*total), rate);
}

bool stderr_is_terminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

ProgressBar::ProgressBar(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
  // When a bar was drawn but finish() never ran, the line is ended so that later error output
  // starts on a fresh line.
  if (drawn_ && !ended_) base::err_text("\n");
}

void ProgressBar::update(uint64_t done) {
  done_ = done;
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // Redraws come at most every 100 ms, but the first update always draws. done_ is kept current
  // even when drawing is skipped or disabled.
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  draw(false);
}

void ProgressBar::finish() {
  if (!enabled_ || ended_) return;
  // The final draw ends the line with a newline, and ended_ stops the destructor from adding
  // another.
  draw(true);
  ended_ = true;
}

void ProgressBar::draw(bool final) {
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - start_).count();
  // The rate is the average since construction, not the speed of the last interval.
  double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0.0;
  // Carriage return, the line, then clear what a longer earlier line left behind.
  std::string line =
      fmt::format("\r{}\x1b[K{}", render_progress(label_, done_, total_, rate), final ? "\n" : "");
  base::err_text(line);
  drawn_ = true;
  last_draw_ = now;
}

}  // namespace hub
