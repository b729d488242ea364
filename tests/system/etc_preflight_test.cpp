/*
 * Checks which files in /etc and in a user's configuration folder stand in the way of an
 * activation, with nix evaluating a real flake. World creates the files first and then writes a
 * flake whose entries name them, including a digest computed from one of those files. The tests
 * pass World's own etc folder to the check in place of the system's. They compare the conflicts,
 * which concern /etc, and the warnings, which concern files that would be moved to a backup.
 */
#include "system/etc_preflight.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "process/process.hpp"
#include "system/nix/fixture.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::system::etc_preflight {
namespace {

namespace fs = std::filesystem;
using nix::test::NixSandbox;
using shared_types::EtcClobberCheckResult;
using shared_types::EtcClobberConflict;
using shared_types::EtcClobberConflictKind;
using shared_types::ManagedFileRoot;
using shared_types::ManagedFileWarning;

// SHA-256 as coreutils computes it.
std::string sha256sum(const fs::path& file) {
  auto out = process::run(process::Command("sha256sum", {file.string()}));
  EXPECT_TRUE(out.has_value() && out->status.success());
  // The tool prints the digest, then blanks and the file name; 32 bytes in hex make 64 characters.
  return out->stdout_text.substr(0, 64);
}

// Goes through unsigned char because toupper is undefined for negative values, which a plain char
// can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Two trees in one temporary folder: `etc` for the system entries, and `config` with `src` for the
// user's files and the sources they may link to.
struct World {
  NixSandbox sandbox;
  testing::TempDir tmp{"ravlin-etc"};
  fs::path etc = tmp / "etc";
  fs::path config = tmp / "alice-config";
  fs::path src = tmp / "src";
  std::string hello_sha;

  World() {
    tmp.write("etc/static/managed.conf", "managed\n");
    // A link into etc/static marks the file as already managed, so b-managed is no conflict
    // although its list of hashes is empty.
    fs::create_symlink(etc / "static" / "managed.conf", etc / "managed.conf");
    // The same content is used for several files, so one digest fits them all and only the entry's
    // settings or the kind of file make the difference.
    tmp.write("etc/known.conf", "hello\n");
    tmp.write("etc/empty-list.conf", "hello\n");
    tmp.write("etc/upper.conf", "hello\n");
    tmp.write("etc/disabled.conf", "anything\n");
    fs::create_directories(etc / "somedir");
    // A regular file used as a folder: looking up plainfile/inner fails with "not a directory"
    // rather than "not found", and that is reported as unreadable.
    tmp.write("etc/plainfile", "x\n");
    tmp.write("elsewhere/hello", "hello\n");
    tmp.write("elsewhere/other", "other\n");
    // Links outside static are judged by the content they lead to: this one matches the known
    // digest, the next does not.
    fs::create_symlink(tmp / "elsewhere" / "hello", etc / "linked.conf");
    fs::create_symlink(tmp / "elsewhere" / "other", etc / "linked-unknown.conf");
    // Leads nowhere, so there is no content to lose and no conflict is expected, even with an
    // empty list of hashes.
    fs::create_symlink(tmp / "nowhere", etc / "dangling.conf");
    // Needs known.conf on disk, and has to be set before flake() puts it into the entries.
    hello_sha = sha256sum(etc / "known.conf");

    tmp.write("src/right", "r\n");
    tmp.write("src/other", "o\n");
    tmp.write("alice-config/plain.conf", "p\n");
    tmp.write("alice-config/forced.conf", "f\n");
    tmp.write("alice-config/lead.conf", "l\n");
    fs::create_directories(config / "adir");
    // The extra "/./" makes the link's text differ from the configured source while both name the
    // same file, so the comparison can't be one of plain strings.
    fs::create_symlink(tmp.path().string() + "/src/./right", config / "right.conf");
    fs::create_symlink(src / "other", config / "wrong.conf");
    // The same link as wrong.conf, but its entry has a null source, so there is nothing the link
    // could match.
    fs::create_symlink(src / "other", config / "nosrc.conf");
  }

  // Builds the flake text. The letters in front of the names fix the order of the results, since
  // Nix lists attributes sorted by name. In the /etc entries {0} is the digest in lower case and
  // {1} the same in upper case; the leading slashes of "//known.conf" must be dropped before the
  // lookup.
  std::string flake() const {
    const std::string etc_entries = fmt::format(R"(
            "a-missing" = {{ target = "missing.conf"; enable = true; knownSha256Hashes = [ ]; }};
            "b-managed" = {{ target = "managed.conf"; enable = true; knownSha256Hashes = [ ]; }};
            "c-known" = {{ target = "//known.conf"; enable = true; knownSha256Hashes = [ "0000" "{0}" ]; }};
            "d-empty-list" = {{ target = "empty-list.conf"; enable = true; knownSha256Hashes = [ ]; }};
            "e-dir" = {{ target = "somedir"; enable = true; knownSha256Hashes = [ "{0}" ]; }};
            "f-unreadable" = {{ target = "plainfile/inner"; enable = true; knownSha256Hashes = [ "{0}" ]; }};
            "g-upper" = {{ target = "upper.conf"; enable = true; knownSha256Hashes = [ "{1}" ]; }};
            "h-linked" = {{ target = "linked.conf"; enable = true; knownSha256Hashes = [ "{0}" ]; }};
            "i-linked-unknown" = {{ target = "linked-unknown.conf"; enable = true; knownSha256Hashes = [ "{0}" ]; }};
            "j-dangling" = {{ target = "dangling.conf"; enable = true; knownSha256Hashes = [ ]; }};
            "k-disabled" = {{ target = "disabled.conf"; enable = false; knownSha256Hashes = [ ]; }};
)",
                                                hello_sha, upper(hello_sha));
    // Covers a source that is given, null or left out altogether, as in f-dir, g-absent and
    // h-lead; an entry without one still has to evaluate. i-off names the same target as a-plain
    // but is disabled, so plain.conf is warned about once.
    const std::string files = fmt::format(R"(
                "a-plain" = {{ target = "plain.conf"; source = "/nix/store/x-plain"; enable = true; }};
                "b-right" = {{ target = "right.conf"; source = "{0}/right"; enable = true; }};
                "c-wrong" = {{ target = "wrong.conf"; source = "{0}/right"; enable = true; }};
                "d-nosrc" = {{ target = "nosrc.conf"; source = null; enable = true; }};
                "e-forced" = {{ target = "forced.conf"; source = null; enable = true; force = true; }};
                "f-dir" = {{ target = "adir"; enable = true; }};
                "g-absent" = {{ target = "absent.conf"; enable = true; }};
                "h-lead" = {{ target = "/lead.conf"; enable = true; }};
                "i-off" = {{ target = "plain.conf"; enable = false; }};
)",
                                          src.string());
    const std::string user = fmt::format(R"(
            alice = {{
              home.homeDirectory = "/Users/alice";
              xdg.configHome = "{}";
              xdg.configFile = {{ {} }};
            }};)",
                                         config.string(), files);
    // The first two hosts share the user and differ in backupFileExtension, so a change in the
    // warnings can be put down to it. The third has no home-manager settings at all.
    return nix::test::darwin_flake(fmt::format(R"(
      withbackup = {{ system = mkSystem "a"; config = {{
          environment.etc = {{ {0} }};
          home-manager.backupFileExtension = "bak";
          home-manager.users = {{ {1} }};
      }}; }};
      nobackup = {{ system = mkSystem "b"; config = {{
          environment.etc = {{ }};
          home-manager.users = {{ {1} }};
      }}; }};
      plain = {{ system = mkSystem "c"; config.environment.etc = {{ }}; }};
)",
                                               etc_entries, user));
  }

  fs::path repo() const { return sandbox.flake("config", {{"flake.nix", flake()}}); }
};

TEST(EtcPreflight, ConflictsAndBackupWarnings) {
  World w;
  const fs::path repo = w.repo();
  auto result = check_etc_clobber(repo.string(), "withbackup", PreflightPaths{.etc = w.etc});
  ASSERT_TRUE(result.has_value()) << result.error().full_message();

  const std::vector<std::string> hello{"0000", w.hello_sha};
  // `rel` is the cleaned path below etc and also gives the place under etc/static, while `target`
  // is the text of the entry. For "somedir" these are etc/somedir and etc/static/somedir.
  const auto conflict = [&](const std::string& rel, const std::string& target, std::vector<std::string> hashes,
                            EtcClobberConflictKind kind, std::optional<std::string> link = std::nullopt) {
    return EtcClobberConflict{(w.etc / rel).string(), target, (w.etc / "static" / rel).string(), std::move(link),
                              std::move(hashes),      kind};
  };
  // Five of the ten enabled entries conflict. missing.conf and dangling.conf have no content,
  // managed.conf is linked into static, and known.conf and linked.conf match their digest.
  // upper.conf holds the right content, but digests are compared with their case.
  EXPECT_EQ(result->conflicts,
            (std::vector<EtcClobberConflict>{
                conflict("empty-list.conf", "empty-list.conf", {}, EtcClobberConflictKind::UnrecognizedContent),
                conflict("somedir", "somedir", {w.hello_sha}, EtcClobberConflictKind::NonRegularTarget),
                conflict("plainfile/inner", "plainfile/inner", {w.hello_sha}, EtcClobberConflictKind::Unreadable),
                conflict("upper.conf", "upper.conf", {upper(w.hello_sha)}, EtcClobberConflictKind::UnrecognizedContent),
                conflict("linked-unknown.conf", "linked-unknown.conf", {w.hello_sha},
                         EtcClobberConflictKind::UnrecognizedContent, (w.tmp / "elsewhere" / "other").string()),
            }));

  // `rel` and `target` are separate because the target is reported as configured: "/lead.conf"
  // stays as it is, while the path beside it is config/lead.conf. Without a link or a source the
  // optional stays empty.
  const auto warning = [&](const std::string& rel, const std::string& target, std::optional<std::string> link,
                           std::optional<std::string> expected) {
    return ManagedFileWarning{(w.config / rel).string(), target, ManagedFileRoot::XdgConfig, "alice", std::move(link),
                              std::move(expected),       "bak"};
  };
  // Four of the eight enabled files are warned about. right.conf already links to its source,
  // forced.conf is to be overwritten by `force`, adir is a folder, and absent.conf does not exist.
  EXPECT_EQ(result->warnings,
            (std::vector<ManagedFileWarning>{
                warning("plain.conf", "plain.conf", std::nullopt, "/nix/store/x-plain"),
                warning("wrong.conf", "wrong.conf", (w.src / "other").string(), (w.src / "right").string()),
                warning("nosrc.conf", "nosrc.conf", (w.src / "other").string(), std::nullopt),
                warning("lead.conf", "/lead.conf", std::nullopt, std::nullopt),
            }));
  // Ten enabled /etc entries and eight enabled xdg entries.
  EXPECT_EQ(result->checked, 18u);
  EXPECT_FALSE(result->ok);
}

TEST(EtcPreflight, WithoutBackupExtensionNothingIsMovedAside) {
  World w;
  const fs::path repo = w.repo();
  auto result = check_etc_clobber(repo.string(), "nobackup", PreflightPaths{.etc = w.etc});
  ASSERT_TRUE(result.has_value()) << result.error().full_message();
  // The eight files are still counted, though none is warned about: without an extension no backup
  // would be made. An empty environment.etc adds nothing to the count.
  EXPECT_EQ(*result, (EtcClobberCheckResult{true, 8, {}, {}}));

  // Neither kind of entry exists for this host; the missing home-manager settings count as none
  // and are not an error.
  auto empty = check_etc_clobber(repo.string(), "plain", PreflightPaths{.etc = w.etc});
  ASSERT_TRUE(empty.has_value()) << empty.error().full_message();
  EXPECT_EQ(*empty, (EtcClobberCheckResult{true, 0, {}, {}}));
}

TEST(EtcPreflight, EvaluationErrorsEndTheCheck) {
  World w;
  const fs::path repo = w.repo();
  // The message names environment.etc, so that evaluation is the one whose failure is reported for
  // an undefined host. The text after the prefix is left open.
  auto result = check_etc_clobber(repo.string(), "no.such", PreflightPaths{.etc = w.etc});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().message().starts_with("Failed to evaluate environment.etc for host no.such: "))
      << result.error().message();
}

}  // namespace
}  // namespace ravlin::system::etc_preflight
