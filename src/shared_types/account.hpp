#pragma once
// Sign-in and sync state for the front end: the device's sign-in state
// (`AuthStatus` with its `AuthAccount`), the result of a push to or pull from
// the sync server, and what the sync server holds for the account
// (`SyncRemoteStatus`, also read from the server's status reply). No record
// here carries secret material (the sync signing secret, the device API key).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"
#include "wire/record.hpp"

namespace ravlin::shared_types {

struct AuthAccount {
  std::string id;
  std::string email;
  bool operator==(const AuthAccount&) const = default;
};

struct AuthStatus {
  bool signed_in = false;
  std::optional<AuthAccount> account;
  std::optional<std::string> key_id;
  std::string server_url;
  bool github_ready = false;
  std::optional<AuthAccount> web_account;
  bool operator==(const AuthStatus&) const = default;
};

struct SyncResult {
  bool ok = false;
  std::optional<std::string> head_commit_hash;
  std::string message;
  bool operator==(const SyncResult&) const = default;
};

struct SyncRemoteStatus {
  bool configured = false;
  std::optional<std::string> head_commit_hash;
  std::optional<std::int64_t> updated_at;  // Unix seconds
  std::uint32_t device_count = 0;
  bool operator==(const SyncRemoteStatus&) const = default;
};

// Reads the body of the sync server's "/v1/sync/status" reply directly from
// its text: members in text order, a repeated field, anything after the
// value and nesting beyond 128 levels fail; messages end with the place.
Result<SyncRemoteStatus> sync_remote_status_from_slice(std::string_view body);

// The same for the callers: a body that does not read fails with
// "invalid sync status response", the reader's message kept as its cause.
Result<SyncRemoteStatus> read_sync_status_reply(std::string_view body);

const wire::RecordInfo<AuthAccount>& wire_info(wire::Tag<AuthAccount>);
const wire::RecordInfo<AuthStatus>& wire_info(wire::Tag<AuthStatus>);
const wire::RecordInfo<SyncResult>& wire_info(wire::Tag<SyncResult>);
const wire::RecordInfo<SyncRemoteStatus>& wire_info(wire::Tag<SyncRemoteStatus>);

}  // namespace ravlin::shared_types
