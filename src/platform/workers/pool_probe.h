// What the worker pool's threads are doing right now, for tests and benchmarks.
#pragma once

namespace workers::probe {

// Pool threads started so far (they live until the process ends).
int started_threads();

// Pool threads asleep in the kernel (or about to be), waiting for a loop.
int sleeping_threads();

}  // namespace workers::probe
