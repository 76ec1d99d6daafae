// The security gate for GPU requests.
#pragma once

#include <string_view>

#include "platform/base/error.h"

namespace quibe {

// Lower-cases both texts with the full Unicode mapping (final sigma, the Kelvin sign as k)
// and looks for "sha256", "keccak", "ethash", "mining", "crypto" and "monero" anywhere in
// them, description before purpose for each word. Returns success when none is found, else
// the error "Security Layer 4.0: Proactive block - Malicious GPU Intent (Cryptojacking
// suspected)". Thread-safe.
base::Status check_gpu_intent(std::string_view purpose, std::string_view description);

}  // namespace quibe
