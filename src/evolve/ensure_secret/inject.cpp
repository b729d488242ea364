/*
 * Turns a secret's name and file into two edits of a Nix file. inject_secret checks its input, has
 * the secret's path worked out relative to the edited file, and then declares the secret before
 * pointing the target at it. The other public functions compute texts without touching the disk.
 */
#include "evolve/ensure_secret/inject.hpp"

#include "evolve/nix_file_editor/apply.hpp"
#include "evolve/nix_file_editor/render.hpp"
#include "shared_types/evolve_event.hpp"
#include "utils/lexical_path.hpp"
#include "utils/text.hpp"

namespace ravlin::evolve::ensure_secret {

namespace {

namespace fs = std::filesystem;
using shared_types::FileEditAction;
using shared_types::SemanticFileEdit;

// Looks at the entry itself without following a symlink, so a dangling link counts as existing. A
// failed lookup counts as absent; its file type differs from not_found, hence the separate test of
// the error code.
bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Drops "." and the empty part left by a trailing slash: "a/./b/" gives a, b.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& component : path) {
    if (!component.empty() && component != ".") out.push_back(component);
  }
  return out;
}

}  // namespace

// For example, "my-app..key" becomes "MY_APP__KEY" and then "MY_APP_KEY".
std::string env_var_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'a' && c <= 'z') {
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
  }
  // Each pass removes one underscore, so a longer run shrinks step by step until no pair is left.
  for (std::size_t at = out.find("__"); at != std::string::npos; at = out.find("__")) out.erase(at, 1);
  const std::size_t first = out.find_first_not_of('_');
  // A name without ASCII letters or digits ends here; substr would throw on npos.
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

// Picks one of three results. A target under sops.secrets gives way to a variable named after the
// secret: name "db-pass" yields environment.variables.DB_PASS_FILE, whatever the type. A NixEnv
// target without a dot, such as "TOKEN", becomes environment.variables.TOKEN. Anything else is
// returned as given.
std::string target_attr_path(std::string_view target, SecretInjectType type, std::string_view name) {
  std::string compact;
  for (std::size_t i = 0; i < target.size();) {
    char32_t c = 0;
    std::size_t len = utils::decode_utf8(target, i, c);
    // An undecodable byte still advances the loop by one.
    if (len == 0) len = 1;
    if (!utils::is_unicode_whitespace(c)) compact.append(target.substr(i, len));
    i += len;
  }
  // The whitespace-free copy serves this test only, so "sops . secrets . db" is caught too.
  if (compact.starts_with("sops.secrets.")) return "environment.variables." + env_var_name(name) + "_FILE";
  if (type == SecretInjectType::NixEnv && target.find('.') == std::string_view::npos) {
    return "environment.variables." + std::string(target);
  }
  return std::string(target);
}

// Climbs from the file's folder to the deepest folder shared with the secret, then descends. With
// file "secrets/nix/a.nix" and secret "secrets/db.yaml" one part is shared, which gives
// "../db.yaml".
Result<std::string> secret_path_relative_to_target_file(const fs::path& root, std::string_view file,
                                                        std::string_view secret_rel_path) {
  // Both paths are normalised relative paths, so both lie under the root;
  // only a file that names the root itself has no folder there.
  const std::vector<fs::path> file_parts = components(TRY(utils::normalize_relative_path(fs::path(file))));
  if (file_parts.empty()) {
    if (root.parent_path() == root || !root.has_parent_path()) {
      return fail("ensure_secret: cannot resolve parent directory for target file '{}'", file);
    }
    return fail("ensure_secret: target file '{}' resolved outside config root", file);
  }
  const std::vector<fs::path> parent_parts(file_parts.begin(), file_parts.end() - 1);
  const std::vector<fs::path> secret_parts = components(TRY(utils::normalize_relative_path(fs::path(secret_rel_path))));

  std::size_t shared = 0;
  while (shared < parent_parts.size() && shared < secret_parts.size() && parent_parts[shared] == secret_parts[shared]) {
    ++shared;
  }
  std::string text;
  auto append = [&](const std::string& part) {
    if (!text.empty()) text += '/';
    text += part;
  };
  for (std::size_t i = shared; i < parent_parts.size(); ++i) append("..");
  for (std::size_t i = shared; i < secret_parts.size(); ++i) append(utils::to_valid_utf8(secret_parts[i].string()));
  if (text.empty()) text = ".";
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // Nix needs a slash to read a path literal, so a bare "db.yaml" becomes "./db.yaml".
  if (text.starts_with("../") || text.starts_with("./")) return text;
  return "./" + text;
}

// The checks and the path calculation come before the first edit, so a failure in them leaves the
// file as it was.
Result<void> inject_secret(const fs::path& root, std::string_view name, std::string_view secret_rel_path,
                           const SecretInject& inject, bool auto_format, const gitignore::GitignoreChecker* checker) {
  const std::string file(utils::trim_unicode(inject.file));
  const std::string target(utils::trim_unicode(inject.target));
  if (file.empty()) return fail("ensure_secret: inject.file must not be empty when inject is provided");
  if (target.empty()) return fail("ensure_secret: inject.target must not be empty when inject is provided");
  const fs::path normalized = TRY(utils::normalize_relative_path(fs::path(file)));
  if (!entry_exists(root / normalized)) return fail("ensure_secret: target file '{}' does not exist", file);
  const std::string relative_secret = TRY(secret_path_relative_to_target_file(root, file, secret_rel_path));

  // The quotes keep a name with dots, such as "db.pass", a single attribute. Both edits must use
  // this same form to refer to one secret.
  const std::string quoted_name = "\"" + std::string(name) + "\"";
  FileEditAction::SetAttrs declare{"sops.secrets." + quoted_name, {}};
  declare.attrs["path"] = "/run/secrets/" + std::string(name);
  // Nix resolves a relative path against the file that contains it, hence the path relative to the
  // target file rather than to the root.
  declare.attrs["sopsFile"] = nix_file_editor::nix_builtins_path_meta_value(relative_secret);
  // A failed declaration returns here, so the target is not pointed at an undeclared secret.
  TRY_VOID(nix_file_editor::apply_semantic_edit(root, SemanticFileEdit{file, FileEditAction{std::move(declare)}},
                                                auto_format, checker));

  FileEditAction::Set point{target_attr_path(target, inject.type, name),
                            nix_file_editor::nix_expr_meta_value("config.sops.secrets." + quoted_name + ".path")};
  return nix_file_editor::apply_semantic_edit(root, SemanticFileEdit{file, FileEditAction{std::move(point)}},
                                              auto_format, checker);
}

}  // namespace ravlin::evolve::ensure_secret
