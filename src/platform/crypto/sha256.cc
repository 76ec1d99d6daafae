// SHA-256 over OpenSSL's EVP interface; the only file that includes OpenSSL headers.
#include "platform/crypto/sha256.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace crypto {
namespace {

// This deleter hands the context back to EVP_MD_CTX_free when sha256 returns. A path through
// digest_broken aborts without unwinding.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Because it is marked noreturn, each check in sha256 can call it in an if and go straight on.
// std::abort ends the process without running destructors.
[[noreturn]] void digest_broken(const char* step) {
  std::fprintf(stderr, "internal error: SHA-256 %s failed\n", step);
  std::abort();
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) digest_broken("context allocation");
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) digest_broken("init");
  if (EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) digest_broken("update");
  Sha256Digest out{};
  unsigned int len = 0;
  // EVP_DigestFinal_ex writes the digest length into len. Comparing it with 32 makes sure the
  // whole array was filled.
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    digest_broken("final");
  }
  return out;
}

std::string to_hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    // The high nibble comes first, so byte 0xA7 becomes "a7" and 32 bytes give 64 digits.
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex(sha256(bytes));
}

}  // namespace crypto
