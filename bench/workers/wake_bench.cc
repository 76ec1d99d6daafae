// Wake-up probe for the worker pool: after a pause long enough for the pool threads to fall
// asleep, how often does a loop of two busy chunks get a pool thread to run its second chunk,
// and how long does the loop take? An ideal loop takes one chunk's time, a loop left to the
// caller two. Each probe runs in a child process of its own, so its pool holds only the
// threads its count starts; runs interleave the thread counts, and the figures are the min and
// median over runs.
//
//   workers_wake_bench [runs] [loops] [pause_us] [chunk_us] [pause: each|once] [threads: 2,4,8]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/workers/workers.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  int runs = 8;
  int loops = 200;
  std::chrono::microseconds pause{3000};
  std::chrono::microseconds chunk{2000};
  bool pause_each = true;  // else one pause before all loops
  std::vector<int> counts{2, 4, 8};
};

struct Probe {
  double helped = 0;   // fraction of loops with a chunk off the calling thread
  double loop_ms = 0;  // mean loop time
};

void busy_for(std::chrono::microseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
  }
}

Probe probe(const Settings& s, int threads) {
  workers::set_thread_count(threads);
  // Start every pool thread this count may use.
  workers::parallel_for(static_cast<size_t>(threads) * 64, 1, 1, [](size_t, size_t) {});
  const std::thread::id caller = std::this_thread::get_id();
  int helped = 0;
  Clock::duration spent{};
  if (!s.pause_each) std::this_thread::sleep_for(s.pause);
  for (int i = 0; i < s.loops; ++i) {
    if (s.pause_each) std::this_thread::sleep_for(s.pause);
    bool off_caller = false;
    const auto t0 = Clock::now();
    workers::parallel_for(2, 1, 1, [&](size_t, size_t) {
      if (std::this_thread::get_id() != caller) off_caller = true;
      busy_for(s.chunk);
    });
    spent += Clock::now() - t0;
    helped += off_caller ? 1 : 0;
  }
  workers::set_thread_count(0);
  return {static_cast<double>(helped) / s.loops,
          std::chrono::duration<double, std::milli>(spent).count() / s.loops};
}

// probe() in a child process, so that no earlier probe's pool threads take part.
Probe probe_alone(const Settings& s, int threads) {
  int fds[2];
  if (pipe(fds) != 0) return probe(s, threads);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return probe(s, threads);
  }
  if (child == 0) {
    close(fds[0]);
    const Probe p = probe(s, threads);
    const bool sent = write(fds[1], &p, sizeof p) == static_cast<ssize_t>(sizeof p);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  Probe p{-1, -1};
  const bool got = read(fds[0], &p, sizeof p) == static_cast<ssize_t>(sizeof p);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!got) std::fprintf(stderr, "probe at %d threads failed\n", threads);
  return p;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

int positive(const char* text, int fallback) {
  const int v = std::atoi(text);
  return v > 0 ? v : fallback;
}

// Thread counts from a comma-separated list; the fallback when none is positive.
std::vector<int> count_list(const char* text, std::vector<int> fallback) {
  std::vector<int> counts;
  for (const char* p = text;;) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;
    if (v > 0 && v <= 1024) counts.push_back(static_cast<int>(v));
    if (*end != ',') break;
    p = end + 1;
  }
  return counts.empty() ? fallback : counts;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (argc > 1) s.runs = positive(argv[1], s.runs);
  if (argc > 2) s.loops = positive(argv[2], s.loops);
  if (argc > 3) s.pause = std::chrono::microseconds(positive(argv[3], 3000));
  if (argc > 4) s.chunk = std::chrono::microseconds(positive(argv[4], 2000));
  if (argc > 5) s.pause_each = std::strcmp(argv[5], "once") != 0;
  if (argc > 6) s.counts = count_list(argv[6], s.counts);
  const std::vector<int>& counts = s.counts;
  const size_t n = counts.size();
  std::vector<std::vector<double>> helped(n), loop_ms(n);
  for (int r = 0; r < s.runs; ++r) {
    for (size_t k = 0; k < n; ++k) {
      const Probe p = probe_alone(s, counts[k]);
      helped[k].push_back(p.helped);
      loop_ms[k].push_back(p.loop_ms);
    }
  }
  const double chunk_ms = std::chrono::duration<double, std::milli>(s.chunk).count();
  std::printf("%d runs of %d loops, two %.1f ms chunks, %s pause of %.1f ms\n", s.runs, s.loops,
              chunk_ms, s.pause_each ? "a" : "one", s.pause.count() / 1000.0);
  std::printf("reference: one chunk %.2f ms (ideal loop), two chunks %.2f ms (no helper)\n",
              chunk_ms, 2 * chunk_ms);
  std::printf("%-8s %-22s %-22s\n", "threads", "helped min/median", "loop ms min/median");
  for (size_t k = 0; k < n; ++k) {
    std::printf("%-8d %5.1f%% / %5.1f%%        %5.2f / %5.2f\n", counts[k],
                100 * minimum(helped[k]), 100 * median(helped[k]), minimum(loop_ms[k]),
                median(loop_ms[k]));
  }
  return 0;
}
