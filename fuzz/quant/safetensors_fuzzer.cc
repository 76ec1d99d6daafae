// Fuzzes the converter's safetensors reader on arbitrary bytes held in an in-memory file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qvl_convert/safetensors.h"

namespace {

// One memfd reused by every input; LLVMFuzzerInitialize creates it, so it must run before any
// input.
int g_file = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = ::memfd_create("safetensors-fuzz", 0);
  if (g_file < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Truncating first drops the bytes a longer earlier input left past this one's end; a short
  // write aborts, as the reader would see other bytes.
  if (::ftruncate(g_file, 0) != 0 ||
      ::pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  auto file = qvl::SafetensorsFile::open(g_path);
  if (!file) return 0;
  for (const qvl::SafeTensor& t : file->tensors()) {
    // Each tensor's byte range must be ordered and lie inside the input.
    if (t.begin > t.end || t.end > size) std::abort();
    // A failed decode is allowed; decoded values must number exactly numel.
    if (auto values = file->f32_values(t); values && values->size() != t.numel) std::abort();
  }
  return 0;
}
