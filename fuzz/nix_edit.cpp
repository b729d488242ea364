// The structural Nix editor on any text and any edit request: it never
// crashes, a text that Nix accepts is never turned into one it refuses, an
// edit that fails leaves the file as it was, and any JSON value without
// markers renders as Nix source.
//
// Input: the first byte chooses the action (low two bits) and whether it
// also runs on a file (bit 2); the rest is three parts separated by NUL
// bytes: the attribute path, the payload (list values one per line, or the
// JSON value of a set, or the JSON object of a setAttrs; text that is not
// JSON is taken as a string) and the Nix text.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "check.hpp"
#include "evolve/nix_file_editor/apply.hpp"
#include "evolve/nix_file_editor/locate.hpp"
#include "evolve/nix_file_editor/render.hpp"
#include "nix_syntax/check.hpp"
#include "nix_syntax/validate.hpp"
#include "utils/files.hpp"
#include "wire/json.hpp"

using namespace ravlin;
using Action = shared_types::FileEditAction;

namespace {

wire::Value json_or_string(std::string_view text) {
  auto parsed = wire::parse(text);
  return parsed ? *parsed : wire::Value(std::string(text));
}

// Whether the value holds a marker object or an integer Nix cannot hold:
// only other values must always render as valid Nix.
bool renders_freely(const wire::Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= 9223372036854775807ULL;
  if (value.is_number_integer()) return value.get<std::int64_t>() > INT64_MIN;
  if (value.is_array()) {
    for (const auto& v : value) {
      if (!renders_freely(v)) return false;
    }
  }
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      if (key == "__nixExpr" || key == "__nixPath" || key == "__nixBuiltinsPath" || !renders_freely(v)) return false;
    }
  }
  return true;
}

Action action_of(std::uint8_t selector, std::string path, std::string_view payload) {
  switch (selector & 3) {
    case 0:
    case 1: {
      std::vector<std::string> values;
      for (auto v : fuzz::split(payload, '\n')) {
        if (!v.empty()) values.emplace_back(v);
      }
      if ((selector & 3) == 0) return Action{Action::Add{std::move(path), std::move(values)}};
      return Action{Action::Remove{std::move(path), std::move(values)}};
    }
    case 2:
      return Action{Action::Set{std::move(path), json_or_string(payload)}};
    default: {
      wire::Value object = json_or_string(payload);
      std::map<std::string, wire::Value> attrs;
      if (object.is_object()) {
        for (const auto& [key, v] : object.items()) attrs.emplace(key, v);
      } else {
        attrs.emplace("key", object);
      }
      return Action{Action::SetAttrs{std::move(path), std::move(attrs)}};
    }
  }
}

// A folder of this process for the file runs, removed when the run ends.
class Scratch {
 public:
  Scratch() : dir_(std::filesystem::temp_directory_path() / ("ravlin-fuzz-nix-edit-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

const std::filesystem::path& scratch() {
  static const Scratch scratch;
  return scratch.dir();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  auto parts = fuzz::split(fuzz::text_of(data + 1, size - 1), '\0');
  if (parts.size() < 3) return 0;
  const std::string path(parts[0]);
  const std::string text(parts[2]);
  const Action action = action_of(selector, path, parts[1]);

  // The locators on their own.
  if (auto range = evolve::nix_file_editor::find_assignment_value_range(text, path)) {
    fuzz::check(range->start <= range->end && range->end <= text.size(), "a value range outside the text");
  }
  (void)evolve::nix_file_editor::infer_single_list_attrpath(text);

  // Rendering.
  if (const auto* set = std::get_if<Action::Set>(&action.value); set && renders_freely(set->value)) {
    auto rendered = evolve::nix_file_editor::render_nix_value(set->value);
    fuzz::check(rendered.has_value(), "a value without markers does not render");
    fuzz::check(nix_syntax::check_nix_file("{ x = " + *rendered + "; }").has_value(),
                "a rendered value is not valid Nix");
  }

  // The edit of a text.
  const bool was_valid = nix_syntax::check_nix_file(text).has_value();
  const bool was_scanned_clean = nix_syntax::scan_nix_syntax(text).has_value();
  auto edited = evolve::nix_file_editor::apply_action_to_text("fuzz.nix", text, action);
  if (edited && was_valid) {
    fuzz::check(nix_syntax::check_nix_file(*edited).has_value(), "an edit made a valid file invalid");
  }
  if (edited && was_scanned_clean) {
    fuzz::check(nix_syntax::scan_nix_syntax(*edited).has_value(), "an edit broke a file's brackets or strings");
  }
  auto again = evolve::nix_file_editor::apply_action_to_text("fuzz.nix", text, action);
  fuzz::check(again.has_value() == edited.has_value() && (!edited || *again == *edited), "an edit is not repeatable");

  // The same edit of a file.
  if (selector & 4) {
    const std::filesystem::path file = scratch() / "fuzz.nix";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // A full disk is not the editor's fault.
    if (!out) return 0;
    auto applied = evolve::nix_file_editor::apply_semantic_edit(scratch(), {"fuzz.nix", action}, false, nullptr);
    auto written = utils::read_file(file);
    fuzz::check(written.has_value(), "the file is gone");
    if (applied) {
      fuzz::check(edited.has_value() && *written == *edited, "the file holds something else than the edit");
    } else {
      fuzz::check(*written == text, "a failed edit changed the file");
    }
  }
  return 0;
}
