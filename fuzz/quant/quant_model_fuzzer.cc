// Fuzzes opening a .qvl file from arbitrary bytes, held in an in-memory file.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quant/quant_model.h"

namespace {

int g_file = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The open prints two progress lines per input; keep them off the fuzzer's console.
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  g_file = ::memfd_create("qvl-fuzz", 0);
  if (g_file < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  g_path = "/proc/self/fd/" + std::to_string(g_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (::ftruncate(g_file, 0) != 0 ||
      ::pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  auto model = quant::QuantModel::open(g_path);
  if (!model) return 0;
  if (model->map_len() != size) std::abort();
  // Every entry points inside the file: its record was read whole.
  for (const char* name : {"w", "a", "", "model.embed_tokens.weight"}) {
    if (const quant::TensorInfo* info = model->find(name); info && info->data_offset > size) {
      std::abort();
    }
  }
  return 0;
}
