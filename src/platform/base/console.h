// Console lines on standard output and standard error, written at once (no buffering).
// A line that cannot be written (closed pipe, full device) is remembered: the program's
// entry checks output_failed() and ends with a message instead of dying by SIGPIPE.
// Thread-safe in the sense of write(2); lines from several threads do not interleave bytes.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Makes a broken pipe an EPIPE write error rather than a signal. Call once at start.
void ignore_sigpipe();

// Writes text and a line break to standard output.
void out_line(std::string_view text);
// Writes text and a line break to standard error.
void err_line(std::string_view text);
// Writes text as it is (no line break added) to standard error.
void err_text(std::string_view text);

// True once a write to standard output has failed; the text of the first failure.
bool output_failed();
std::string output_failure();

}  // namespace base
