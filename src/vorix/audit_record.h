// Audit records: an identifier, who did what on which target, a JSON payload, the time, an
// optional link to an earlier record, and a SHA-256 digest over all of these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/crypto/clock.h"

namespace vorix {

// "VOR-" and the first 16 hexadecimal digits of a new version-4 UUID in upper case, 20
// characters; the 17th character is always '4'. Thread-safe. Stops the process with a
// message when the kernel's random source cannot be read.
std::string make_audit_id();

// Invariant: `hash` is compute_audit_hash of the other members. Owned by one caller; not
// for sharing between threads.
struct AuditRecord {
  std::string id;
  std::string actor;
  std::vector<std::string> tags;
  std::string description;  // "Action: <action> on <target>"
  std::string hash;         // 64 lower-case hexadecimal digits
  std::optional<std::string> parent;
  nlohmann::json payload;  // {"action": action, "payload": given, "target": target}
  crypto::UtcTime created_at;

  // A complete record stamped with the clock's current time. Cannot fail.
  static AuditRecord create(std::string_view actor, std::string_view action,
                            std::string_view target, const nlohmann::json& payload);
  // The same, stamped with `now`.
  static AuditRecord create_at(std::string_view actor, std::string_view action,
                               std::string_view target, const nlohmann::json& payload,
                               crypto::UtcTime now);

  // Links the record to an earlier one (replacing an earlier link) and renews `hash`.
  void set_parent(std::string_view parent_hash);
};

// The text the digest is taken over: id, actor, compact payload JSON (keys sorted, no
// spaces, JSON escapes with lower-case \u00xx, "/" and non-ASCII unchanged), description,
// Unix seconds of created_at (the fraction dropped toward the past), parent as None or
// Some("..."), and tags as ["..", ".."], joined by ":". Strings of the payload that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string audit_digest_text(const AuditRecord& record);

// SHA-256 of audit_digest_text as 64 lower-case hexadecimal digits. Does not change the record.
std::string compute_audit_hash(const AuditRecord& record);

}  // namespace vorix
