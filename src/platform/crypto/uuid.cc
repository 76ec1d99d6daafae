// Version-4 UUID generation and text form.
#include "platform/crypto/uuid.h"

#include "platform/crypto/random.h"

namespace crypto {

base::Result<Uuid> Uuid::new_v4() {
  Uuid id;
  TRY(random_bytes(id.bytes));
  // This keeps the low nibble of byte 6 and sets the high one to 4, so 0xD3 becomes 0x43.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
  // This keeps the low six bits of byte 8 and sets the top two to 10, so 0xF5 becomes 0xB5.
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace crypto
