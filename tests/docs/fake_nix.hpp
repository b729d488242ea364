#pragma once
// A fake `nix` for the option-documentation generator, first on PATH (call
// before anything asks for the Nix search path; CTest runs each test in a
// process of its own).
//
// The fake tells the set from the expression it is given, records its
// arguments and working folder, and answers from files of a control folder:
// "fail-<set>" (its text on standard error, exit 1), "stdout-<set>" (printed
// as the whole output), otherwise a store path holding options-<set>.json as
// share/doc/nixos/options.json, named as `nix build --json` names a build's
// output. With "handshake"
// present each build waits (30 s at most) until the other has started, so
// the two only succeed when they run at the same time.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "docs/docs_system.hpp"
#include "system/nix/fixture.hpp"

namespace ravlin::docs::test {

class FakeDocsNix {
 public:
  // `control` is created; the sandbox's fake-program folder goes first on
  // PATH.
  FakeDocsNix(system::nix::test::NixSandbox& sandbox, std::filesystem::path control);

  const std::filesystem::path& control() const { return control_; }

  void options(docs_system::DocsSource source, std::string_view options_json) const;
  void fail(docs_system::DocsSource source, std::string_view stderr_text) const;
  void stdout_text(docs_system::DocsSource source, std::string_view text) const;
  void handshake() const;

  // "<set> <working folder>" per run, sorted.
  std::vector<std::string> calls() const;
  // The arguments of the last run for the set.
  std::vector<std::string> args(docs_system::DocsSource source) const;

 private:
  std::filesystem::path control_;
};

}  // namespace ravlin::docs::test
