// Processor count from the affinity mask, and the shard count derived from it.
#include "platform/shardmap/shard_count.h"

#include <sched.h>

#include <bit>
#include <cerrno>
#include <thread>

namespace shardmap {

size_t available_processors() {
  // Grow the mask until the kernel accepts its size (machines with more than 1024 CPUs).
  for (int ncpu = 1024; ncpu <= (1 << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(ncpu);
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) {
      if (count > 0) return static_cast<size_t>(count);
      break;
    }
    if (errno != EINVAL) break;
  }
  return std::thread::hardware_concurrency();
}

size_t shard_count_for(size_t processors) {
  if (processors == 0) return 4;
  return std::bit_ceil(processors * 4);
}

size_t default_shard_count() {
  static const size_t count = shard_count_for(available_processors());
  return count;
}

}  // namespace shardmap
