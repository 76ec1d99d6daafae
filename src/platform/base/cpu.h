// Processor features that choose vectorised code paths.
#pragma once

namespace base {

// True when the processor (and the OS) support AVX2. Queried once; the answer is kept.
bool has_avx2();

}  // namespace base
