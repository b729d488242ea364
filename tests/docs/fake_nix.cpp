/*
 * Puts a shell script named nix on PATH and steers it through small files in one control folder,
 * which the C++ side and the script share. The setters write answers there before a run. The
 * script logs its run, waits if asked, then looks for a failure text, a fixed output and last the
 * options file, so a failure wins over a fixed output. Answers stay in force until a test removes
 * or overwrites them. The readers turn the script's records back into lists afterwards.
 */
#include "docs/fake_nix.hpp"

#include <algorithm>

#include "testing/temp_dir.hpp"

namespace ravlin::docs::test {

namespace fs = std::filesystem;

namespace {

std::string set_name(docs_system::DocsSource source) { return std::string(docs_system::display_text(source)); }

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  // Text that ends in the separator gives no empty last piece: "a\n" yields just "a", and empty
  // text yields nothing.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find(separator, start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

FakeDocsNix::FakeDocsNix(system::nix::test::NixSandbox& sandbox, fs::path control) : control_(std::move(control)) {
  sandbox.use_fake_bin();
  fs::create_directories(control_);
  // The sixth argument is the expression, after build, --impure, --no-link, --json and --expr, so
  // another argument order would break the choice of set.
  sandbox.fake("nix", "ctl='" + control_.string() + R"sh('
case "$6" in *homeManagerConfiguration*) set=home-manager ;; *) set=nix-darwin ;; esac
echo "$set $(pwd)" >> "$ctl/calls"
printf '%s\0' "$@" > "$ctl/args-$set"
if [ -f "$ctl/handshake" ]; then
  touch "$ctl/started-$set"
  other=nix-darwin; [ "$set" = nix-darwin ] && other=home-manager
  n=0
  while [ ! -f "$ctl/started-$other" ]; do
    n=$((n + 1)); [ $n -gt 600 ] && { echo "the other build never started" >&2; exit 1; }
    sleep 0.05
  done
fi
if [ -f "$ctl/fail-$set" ]; then cat "$ctl/fail-$set" >&2; exit 1; fi
if [ -f "$ctl/stdout-$set" ]; then cat "$ctl/stdout-$set"; exit 0; fi
out="$ctl/store/$set-options"
mkdir -p "$out/share/doc/nixos" "$out/nix-support"
cp "$ctl/options-$set.json" "$out/share/doc/nixos/options.json"
printf '[{"drvPath":"%s.drv","outputs":{"out":"%s"}}]\n' "$out" "$out"
)sh");
}

void FakeDocsNix::options(docs_system::DocsSource source, std::string_view options_json) const {
  testing::write_file(control_ / ("options-" + set_name(source) + ".json"), options_json);
}

void FakeDocsNix::fail(docs_system::DocsSource source, std::string_view stderr_text) const {
  testing::write_file(control_ / ("fail-" + set_name(source)), stderr_text);
}

void FakeDocsNix::stdout_text(docs_system::DocsSource source, std::string_view text) const {
  testing::write_file(control_ / ("stdout-" + set_name(source)), text);
}

void FakeDocsNix::handshake() const { testing::write_file(control_ / "handshake", ""); }

std::vector<std::string> FakeDocsNix::calls() const {
  if (!fs::exists(control_ / "calls")) return {};
  std::string text = testing::read_file(control_ / "calls");
  if (text.ends_with('\n')) text.pop_back();
  auto lines = split(text, '\n');
  // Builds that run at once may log in either order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> FakeDocsNix::args(docs_system::DocsSource source) const {
  // The arguments are split at NUL because the expressions themselves hold newlines.
  std::string raw = testing::read_file(control_ / ("args-" + set_name(source)));
  if (raw.ends_with('\0')) raw.pop_back();
  return split(raw, '\0');
}

}  // namespace ravlin::docs::test
