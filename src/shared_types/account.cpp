/*
 * Ties the sign-in and sync records to their wire names and doc texts, and reads the sync server's
 * status reply. The Tag argument selects the wire_info overload for a record type, and each
 * overload hands out one shared table. A status reply goes through read_sync_status_reply to
 * sync_remote_status_from_slice, which adds no context of its own.
 */
#include "shared_types/account.hpp"

namespace ravlin::shared_types {

using wire::field;

// The template argument alone decides what is read. A failure keeps the reader's own message,
// without saying which reply was being read.
Result<SyncRemoteStatus> sync_remote_status_from_slice(std::string_view body) {
  return wire::from_text<SyncRemoteStatus>(body);
}

// A body cut off after {"configured":true fails in the inner call and comes back under this
// context.
Result<SyncRemoteStatus> read_sync_status_reply(std::string_view body) {
  return with_context(sync_remote_status_from_slice(body), "invalid sync status response");
}

const wire::RecordInfo<AuthAccount>& wire_info(wire::Tag<AuthAccount>) {
  // Built on the first call, once even if several threads arrive together, and kept until the
  // program ends, so the returned reference stays valid.
  static const auto info = wire::record<AuthAccount>(
      "AuthAccount", "The signed-in ravlin account, minus any secret material.",
      {
          field<&AuthAccount::id>("id", "Stable account identifier assigned by the server."),
          field<&AuthAccount::email>("email", "Account email address used to sign in."),
      });
  return info;
}

// The table does not tie signed_in to account or github_ready to web_account. Code that fills an
// AuthStatus must set each pair together.
const wire::RecordInfo<AuthStatus>& wire_info(wire::Tag<AuthStatus>) {
  using S = AuthStatus;
  static const auto info = wire::record<S>(
      "AuthStatus",
      "Snapshot of the desktop client's authentication state, returned by\n"
      "`account_status`. The HMAC secret is never included.",
      {
          field<&S::signed_in>("signedIn", "Whether a usable account credential is stored on this device."),
          field<&S::account>("account", "The signed-in account, when `signed_in` is true."),
          field<&S::key_id>("keyId", "Public credential/key identifier sent in the `Authorization` header."),
          field<&S::server_url>("serverUrl", "Base URL of the sync server this device is configured to talk to."),
          field<&S::github_ready>("githubReady",
                                  "Whether this device can call server-brokered GitHub endpoints (has a\n"
                                  "minted Better Auth api-key for the web origin)."),
          field<&S::web_account>("webAccount", "The web-origin account used for GitHub, when `github_ready` is true."),
      });
  return info;
}

const wire::RecordInfo<SyncResult>& wire_info(wire::Tag<SyncResult>) {
  using R = SyncResult;
  static const auto info = wire::record<R>(
      "SyncResult", "Result of a `sync_push` or `sync_pull` operation.",
      {
          field<&R::ok>("ok", "Whether the operation succeeded end-to-end."),
          field<&R::head_commit_hash>("headCommitHash",
                                      "Commit hash that is now current after the operation, when known."),
          field<&R::message>("message", "Human-readable status detail for display in the UI."),
      });
  return info;
}

const wire::RecordInfo<SyncRemoteStatus>& wire_info(wire::Tag<SyncRemoteStatus>) {
  using S = SyncRemoteStatus;
  // The timestamp is in seconds; a JavaScript Date needs it multiplied by 1000.
  static const auto info = wire::record<S>(
      "SyncRemoteStatus", "Remote sync state for the current account, returned by `sync_status`.",
      {
          field<&S::configured>("configured",
                                "Whether the server has a stored configuration snapshot for this account."),
          field<&S::head_commit_hash>("headCommitHash", "Commit hash of the latest snapshot the server holds, if any."),
          field<&S::updated_at>("updatedAt", "Unix timestamp (seconds) of the latest server-side snapshot, if any."),
          field<&S::device_count>("deviceCount", "Number of devices currently registered to the account."),
      });
  return info;
}

}  // namespace ravlin::shared_types
