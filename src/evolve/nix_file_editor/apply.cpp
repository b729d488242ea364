/*
 * Applies one structured edit, such as adding list values or setting an attribute, to a Nix file
 * of the repository. apply_semantic_edit lets the file helpers read and write the file, and passes
 * apply_action_to_text as the step in between. That step checks the attribute path, picks the
 * editing function for the kind of action and validates the result, so a failure at any point
 * leaves the file as it was. Formatting comes last and works on the file already written.
 */
#include "evolve/nix_file_editor/apply.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "evolve/file_ops/file_ops.hpp"
#include "evolve/nix_file_editor/edits.hpp"
#include "logging/log.hpp"
#include "nix_syntax/validate.hpp"
#include "system/nix/queries.hpp"
#include "wire/json.hpp"

namespace ravlin::evolve::nix_file_editor {

namespace {

using Action = shared_types::FileEditAction;

// The lambda's explicit reference return type is needed: with a deduced type it would return a
// copy, and the reference handed out here would dangle. The result lives as long as the action.
const std::string& action_path(const Action& action) {
  return std::visit([](const auto& a) -> const std::string& { return a.path; }, action.value);
}

// The action for a log line: its kind, path and list values. Values that are
// set may be anything a user typed, so only their size is shown.
std::string describe(const Action& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Action::Add>) {
          return fmt::format("Add {{ path: \"{}\", values: {} }}", a.path, a.values);
        } else if constexpr (std::is_same_v<T, Action::Remove>) {
          return fmt::format("Remove {{ path: \"{}\", values: {} }}", a.path, a.values);
        } else if constexpr (std::is_same_v<T, Action::Set>) {
          return fmt::format("Set {{ path: \"{}\", value: <{} bytes> }}", a.path, wire::dump(a.value).size());
        } else {
          return fmt::format("SetAttrs {{ path: \"{}\", attrs: <{} entries> }}", a.path, a.attrs.size());
        }
      },
      action.value);
}

// Chooses the editing function at compile time from the type the action holds. The last branch
// takes whatever is not Add, Remove or Set, so a new kind of action needs a branch of its own
// before it.
Result<std::string> dispatch(std::string_view text, const Action& action) {
  return std::visit(
      [&](const auto& a) -> Result<std::string> {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Action::Add>) {
          logging::info(kLogTarget, "Action=Add path={} values={}", a.path, a.values);
          return add(text, a.path, a.values);
        } else if constexpr (std::is_same_v<T, Action::Remove>) {
          logging::info(kLogTarget, "Action=Remove path={} values={}", a.path, a.values);
          return remove(text, a.path, a.values);
        } else if constexpr (std::is_same_v<T, Action::Set>) {
          logging::info(kLogTarget, "Action=Set path={} value=<{} bytes>", a.path, wire::dump(a.value).size());
          return set_value(text, a.path, a.value);
        } else {
          logging::info(kLogTarget, "Action=SetAttrs path={} attrs_count={}", a.path, a.attrs.size());
          return set_attrs(text, a.path, a.attrs);
        }
      },
      action.value);
}

}  // namespace

// Works on text alone and touches no file, so the caller decides what happens to the result. The
// attribute path is checked before any edit is tried.
Result<std::string> apply_action_to_text(std::string_view file_path, std::string_view text, const Action& action) {
  logging::info(kLogTarget, "apply_semantic_edit: path={} | action={}", file_path, describe(action));
  TRY_VOID(check_attribute_path(action_path(action)));
  std::string edited = TRY(dispatch(text, action));
  // The validator gets the text from before the edit as well as the new one. A refusal is returned
  // as an error, which makes the rewrite around it write nothing.
  if (auto valid = nix_syntax::validate_nix_edit(edited, text); !valid) {
    return fail(std::move(valid.error())
                    .add_context(fmt::format("Refusing the edit of '{}': the result would not be valid Nix",
                                             action_path(action))));
  }
  return edited;
}

Result<void> apply_semantic_edit(const std::filesystem::path& dir, const shared_types::SemanticFileEdit& edit,
                                 bool auto_format, const gitignore::GitignoreChecker* checker) {
  // The lambda borrows the edit by reference, which is fine because the rewrite calls it before
  // returning. A failed read, edit or write leaves through this line, so the formatter runs only
  // after a successful write.
  TRY_VOID(file_ops::rewrite_existing_file_in_dir(dir, edit.file, kApplyLabel, checker, [&](std::string_view text) {
    return apply_action_to_text(edit.file, text, edit.action);
  }));
  if (auto_format) {
    logging::debug(kLogTarget, "apply_semantic_edit: auto_format is enabled, running nix-format on {}", edit.file);
    // A formatter failure is logged and not returned: the valid edit is on disk by now, and
    // reporting an error would tell the caller that nothing had been changed.
    if (auto formatted = system::nix::nix_format(dir.string(), edit.file); !formatted) {
      logging::warn(kLogTarget,
                    "apply_semantic_edit succeeded but nixfmt failed: {}. The file may be left in an unformatted "
                    "state; run nixfmt manually to fix formatting issues.",
                    formatted.error());
    }
  }
  return {};
}

}  // namespace ravlin::evolve::nix_file_editor
