// A deterministic mix of English prose and source code for tokenizer benchmarks.
#pragma once

#include <cstddef>
#include <string>

namespace tok_bench {

// About `bytes` bytes (cut at a line end) of prose paragraphs and code snippets, drawn from
// fixed word lists by a fixed-seed generator: the same text on every run.
std::string mixed_text(size_t bytes);

}  // namespace tok_bench
