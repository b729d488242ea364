#pragma once
// What an apply and a re-activation of a stored generation tell the front
// end: "darwin:apply:data" for every line of progress and output while they
// run ({"chunk": text}), and "darwin:apply:end" once at the end with the
// end object, which is first recorded as the rebuild status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "shared_types/preflight.hpp"
#include "wire/json.hpp"
#include "wire/record.hpp"

namespace ravlin::rebuild::darwin {

inline constexpr std::string_view kApplyDataEvent = "darwin:apply:data";
inline constexpr std::string_view kApplyEndEvent = "darwin:apply:end";

// The object that ends an apply or a re-activation. Every key but `ok` is
// left out while absent, and the keys are written in byte order of their
// names, at every depth (the front end and recorded payloads rely on the
// order).
struct ApplyEndPayload {
  // The App Management report, when that preflight stopped the apply.
  std::optional<shared_types::AppManagementCheckResult> app_management;
  // Exit code of the deciding step; -1 when a step did not run or a process
  // ended on a signal.
  std::optional<std::int32_t> code;
  // The user-facing failure text (any JSON value in one case: an activation
  // failure object whose error was not a text keeps it).
  std::optional<wire::Value> error;
  // "build_error", "etc_clobber", "app_management", "user_cancelled",
  // "authorization_denied", "generic_error"; on success only
  // "full_disk_access".
  std::optional<std::string> error_type;
  // The /etc report, when that preflight stopped the apply.
  std::optional<shared_types::EtcClobberCheckResult> etc_clobber;
  std::optional<std::string> log_file;
  bool ok = false;
  // The last non-empty lines of a failed activation's output.
  std::optional<std::string> stdout_tail;
  std::optional<bool> system_untouched;

  bool operator==(const ApplyEndPayload&) const = default;
};

const wire::RecordInfo<ApplyEndPayload>& wire_info(wire::Tag<ApplyEndPayload>);

// The end object as JSON text: keys sorted at every depth, negative codes as
// negative integers. (wire::to_text would keep the nested reports' own field
// order; use this.)
std::string end_payload_text(const ApplyEndPayload& payload);

// Sends one "darwin:apply:data" event whose chunk is the text as given
// (callers end it with "\n"). A failed emission is ignored.
void emit_apply_data(const platform::AppHandle& app, std::string_view chunk);

// Ends an apply or a re-activation: records the payload as the rebuild
// status ("rebuild_status_changed"), then sends "darwin:apply:end" with the
// same payload. A failed emission is ignored.
void finish_apply(const platform::AppHandle& app, const ApplyEndPayload& payload);

}  // namespace ravlin::rebuild::darwin
