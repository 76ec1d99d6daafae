// The default number of shards of a map.
#pragma once

#include <cstddef>

namespace shardmap {

// The processors this process may run on (its affinity mask), else the hardware's count,
// else 0 when neither can be had.
size_t available_processors();

// The smallest power of two not below four times `processors`; 4 when `processors` is 0.
size_t shard_count_for(size_t processors);

// shard_count_for(available_processors()), computed once per process. Thread-safe.
size_t default_shard_count();

}  // namespace shardmap
