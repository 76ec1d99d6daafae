// getrandom-backed random bytes and the process's hash keys.
#include "platform/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace crypto {

// The loop is needed because getrandom may fill fewer bytes than asked. Each pass asks only for
// the part still empty, and `done` counts the bytes filled so far. An interrupted call is retried,
// and any other failure returns the error taken from errno.
base::Status random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::last_os());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

ProcessKeys process_keys() {
  // The function-local static is initialised once, and the language makes that thread-safe, so
  // every caller gets the same 16 random bytes, split into two 64-bit keys.
  static const ProcessKeys keys = [] {
    uint8_t raw[16];
    if (auto st = random_bytes(raw); !st) {
      std::fprintf(stderr, "internal error: cannot read the random source: %s\n",
                   st.error().message().c_str());
      std::abort();
    }
    ProcessKeys k;
    std::memcpy(&k.k0, raw, 8);
    std::memcpy(&k.k1, raw + 8, 8);
    return k;
  }();
  return keys;
}

}  // namespace crypto
