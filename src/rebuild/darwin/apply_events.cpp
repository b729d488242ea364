#include "rebuild/darwin/apply_events.hpp"

#include "state/rebuild_status.hpp"
#include "wire/codec.hpp"

namespace ravlin::rebuild::darwin {

using wire::field;

const wire::RecordInfo<ApplyEndPayload>& wire_info(wire::Tag<ApplyEndPayload>) {
  using P = ApplyEndPayload;
  // Declared in byte order of the keys, as the type description lists them.
  // The nested reports are records of their own order, so the payload is
  // always written through its sorted generic value (end_payload_text).
  static const auto info = wire::record<P>(
      "ApplyEndPayload", "The object that ends an apply or a store-path activation (\"darwin:apply:end\").",
      {
          field<&P::app_management>("app_management", "The App Management report, when it blocked the apply.")
              .skip_if_absent(),
          field<&P::code>("code", "Exit code of the step that decided the outcome; -1 when a step did not run.")
              .skip_if_absent(),
          field<&P::error>("error", "The user-facing failure text.").skip_if_absent(),
          field<&P::error_type>("error_type", "Failure class, or \"full_disk_access\" on success.").skip_if_absent(),
          field<&P::etc_clobber>("etc_clobber", "The /etc report, when it blocked the apply.").skip_if_absent(),
          field<&P::log_file>("log_file", "Path of the apply log.").skip_if_absent(),
          field<&P::ok>("ok", "True only when activation succeeded."),
          field<&P::stdout_tail>("stdout_tail", "Last non-empty lines of a failed activation's output.")
              .skip_if_absent(),
          field<&P::system_untouched>("system_untouched", "True when the failure left the system as it was.")
              .skip_if_absent(),
      });
  return info;
}

std::string end_payload_text(const ApplyEndPayload& payload) { return wire::dump(wire::to_value(payload)); }

void emit_apply_data(const platform::AppHandle& app, std::string_view chunk) {
  wire::Value data = wire::Value::object();
  data["chunk"] = wire::valid_utf8(chunk);
  // Only an invalid event name is refused, and this one is constant.
  (void)app.emit(kApplyDataEvent, wire::dump(data));
}

void finish_apply(const platform::AppHandle& app, const ApplyEndPayload& payload) {
  const wire::Value value = wire::to_value(payload);
  state::rebuild_status::record_end(app, value);
  // Only an invalid event name is refused, and this one is constant.
  (void)app.emit(kApplyEndEvent, wire::dump(value));
}

}  // namespace ravlin::rebuild::darwin
