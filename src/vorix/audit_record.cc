// Building audit records and their digest text.
#include "vorix/audit_record.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/base/error.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/uuid.h"

namespace vorix {

std::string make_audit_id() {
  // A failure to draw an identifier stops the process, because create is declared unable to fail
  // and has no error to return.
  auto uuid = crypto::Uuid::new_v4();
  if (!uuid) {
    std::fprintf(stderr, "internal error: cannot draw an audit identifier: %s\n",
                 uuid.error().message().c_str());
    std::abort();
  }
  std::string digits;
  // The 16 digits are the first three dash-separated groups of the UUID (8 + 4 + 4) in upper case.
  for (char c : uuid->to_string()) {
    if (c != '-') digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (digits.size() == 16) break;
  }
  return "VOR-" + digits;
}

AuditRecord AuditRecord::create(std::string_view actor, std::string_view action,
                                std::string_view target, const nlohmann::json& payload) {
  return create_at(actor, action, target, payload, crypto::utc_now());
}

AuditRecord AuditRecord::create_at(std::string_view actor, std::string_view action,
                                   std::string_view target, const nlohmann::json& payload,
                                   crypto::UtcTime now) {
  AuditRecord r;
  // The caller's payload is nested under the "payload" key beside the action and the target.
  r.payload = nlohmann::json::object();
  r.payload["action"] = std::string(action);
  r.payload["target"] = std::string(target);
  r.payload["payload"] = payload;
  r.description = "Action: ";
  r.description.append(action).append(" on ").append(target);
  // id, actor and time are set before the hash is taken so that the digest covers them. At this
  // point tags is empty and parent is absent.
  r.id = make_audit_id();
  r.actor = std::string(actor);
  r.created_at = now;
  r.hash = compute_audit_hash(r);
  return r;
}

void AuditRecord::set_parent(std::string_view parent_hash) {
  parent = std::string(parent_hash);
  // The parent is part of the digest text, so the hash must be renewed. Changing tags or other
  // members directly leaves hash stale until it is recomputed.
  hash = compute_audit_hash(*this);
}

std::string audit_digest_text(const AuditRecord& record) {
  std::string text = record.id;
  text += ':';
  text += record.actor;
  text += ':';
  // nlohmann's objects keep their keys in byte order; the compact dump has no spaces.
  text += record.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += ':';
  text += record.description;
  text += ':';
  text += std::to_string(crypto::unix_seconds(record.created_at));
  text += ':';
  // Example: parent "ab" gives Some("ab"), and tags x and y give ["x", "y"]; no tags gives [].
  text += record.parent ? "Some(" + base::debug_quote(*record.parent) + ")" : "None";
  text += ":[";
  for (size_t i = 0; i < record.tags.size(); ++i) {
    if (i > 0) text += ", ";
    text += base::debug_quote(record.tags[i]);
  }
  text += ']';
  return text;
}

std::string compute_audit_hash(const AuditRecord& record) {
  return crypto::sha256_hex(audit_digest_text(record));
}

}  // namespace vorix
