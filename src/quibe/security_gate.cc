// Crypto-mining words in the stated intent of a GPU request.
#include "quibe/security_gate.h"

#include <array>
#include <string>

#include "platform/unicode/unicode.h"

namespace quibe {

base::Status check_gpu_intent(std::string_view purpose, std::string_view description) {
  // The match is a plain substring search, so words that merely contain an entry, such as
  // "cryptography" containing "crypto", are refused as well.
  static constexpr std::array<std::string_view, 6> kWords = {"sha256", "keccak", "ethash",
                                                             "mining", "crypto", "monero"};
  // Both texts are lower-cased before the search, so "MINING" and "Mining" are caught like
  // "mining".
  const std::string desc = unicode::to_lower_full(description);
  const std::string purp = unicode::to_lower_full(purpose);
  for (std::string_view word : kWords) {
    // The first match ends the search, and the error is the same whichever word or text matched.
    if (desc.find(word) != std::string::npos || purp.find(word) != std::string::npos) {
      return base::fail_message(
          "Security Layer 4.0: Proactive block - Malicious GPU Intent (Cryptojacking suspected)");
    }
  }
  return {};
}

}  // namespace quibe
