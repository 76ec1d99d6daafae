// The download progress bar, drawn in place on standard error when it is a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

// One line of the bar: "name  [#####-----]  42%  1.2 MiB / 3.0 MiB  800.0 KiB/s"; without a
// known total: "name  1.2 MiB  800.0 KiB/s".
std::string render_progress(std::string_view label, uint64_t done, std::optional<uint64_t> total,
                            double bytes_per_second);
// "512 B", "1.5 KiB", "27.4 MiB", "1.1 GiB".
std::string human_bytes(double bytes);

// True when standard error is a terminal.
bool stderr_is_terminal();

// Draws at most ten times a second, and once more at the end; a bar that is not enabled
// draws nothing. Not thread-safe: one bar per download.
class ProgressBar {
 public:
  ProgressBar(std::string label, bool enabled);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  // Ends the line if the bar was drawn.
  ~ProgressBar();

  void set_total(std::optional<uint64_t> total) { total_ = total; }
  void update(uint64_t done);
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw(bool final);

  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  bool ended_ = false;
  uint64_t done_ = 0;
  std::optional<uint64_t> total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace hub
