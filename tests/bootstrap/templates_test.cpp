/*
 * Checks the template and discovery helpers against small file trees built in a temporary folder.
 * Placeholder replacement is tested on plain strings first, then as a pass over a directory, where
 * the extension decides which files are rewritten. The flake search runs over one tree that mixes
 * depths, hidden folders, links and a directory posing as a flake file.
 */
#include "bootstrap/templates.hpp"

#include <gtest/gtest.h>

#include "bootstrap/discover.hpp"
#include "bootstrap/is_nix_file.hpp"
#include "testing/temp_dir.hpp"

namespace ravlin::bootstrap {
namespace {

using ravlin::testing::TempDir;

TEST(TemplatePlaceholders, ContentsReplaceEveryOccurrenceButNotBraces) {
  const std::string text =
      "HOSTNAME_PLACEHOLDER HOSTNAME_PLACEHOLDER {{hostname}} PLATFORM_PLACEHOLDER USERNAME_PLACEHOLDER";
  EXPECT_EQ(templates::apply_template_placeholders_to_string(text, "mac", "aarch64-darwin", "jo"),
            "mac mac {{hostname}} aarch64-darwin jo");
  // A host name that itself looks like a later placeholder is replaced once
  // more, as the fixed order says.
  EXPECT_EQ(templates::apply_template_placeholders_to_string("HOSTNAME_PLACEHOLDER", "USERNAME_PLACEHOLDER", "p", "jo"),
            "jo");
  // Names differ from contents: here the brace form is replaced as well, so both halves become
  // "mac".
  EXPECT_EQ(templates::apply_template_placeholders_to_name("{{hostname}}-HOSTNAME_PLACEHOLDER.txt", "mac", "p", "u"),
            "mac-mac.txt");
}

TEST(TemplatePlaceholders, DirectoryPassTouchesOnlyNixFiles) {
  TempDir dir;
  dir.write("flake.nix", "{ host = \"HOSTNAME_PLACEHOLDER\"; user = \"USERNAME_PLACEHOLDER\"; }\n");
  // The folder name holds a placeholder too, and the later read through the same path shows that
  // the pass changes contents and renames nothing.
  dir.write("hosts/HOSTNAME_PLACEHOLDER/default.nix", "{ system = \"PLATFORM_PLACEHOLDER\"; }\n", 0600);
  dir.write("notes.txt", "HOSTNAME_PLACEHOLDER\n");
  dir.write("deep/a/b/c/d.nix", "HOSTNAME_PLACEHOLDER");
  dir.write("upper.NIX", "HOSTNAME_PLACEHOLDER");
  // The link has a .nix name but points to a text file. Following it would change notes.txt, and
  // rewriting it in place would turn the link into a regular file.
  std::filesystem::create_symlink(dir / "notes.txt", dir / "link.nix");

  ASSERT_TRUE(templates::apply_template_placeholders_in_dir(dir.path(), "mac", "aarch64-darwin", "jo"));
  EXPECT_EQ(dir.read("flake.nix"), "{ host = \"mac\"; user = \"jo\"; }\n");
  EXPECT_EQ(dir.read("hosts/HOSTNAME_PLACEHOLDER/default.nix"), "{ system = \"aarch64-darwin\"; }\n");
  // Rewriting a file must keep its mode, so a private 0600 file doesn't come out readable by
  // others.
  EXPECT_EQ(std::filesystem::status(dir / "hosts/HOSTNAME_PLACEHOLDER/default.nix").permissions() &
                std::filesystem::perms::mask,
            std::filesystem::perms(0600));
  EXPECT_EQ(dir.read("deep/a/b/c/d.nix"), "mac");
  EXPECT_EQ(dir.read("notes.txt"), "HOSTNAME_PLACEHOLDER\n");
  EXPECT_EQ(dir.read("upper.NIX"), "HOSTNAME_PLACEHOLDER");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.nix"));
}

TEST(TemplatePlaceholders, MissingDirectoryFailsToWalk) {
  TempDir dir;
  auto r = templates::apply_template_placeholders_in_dir(dir / "missing", "h", "p", "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to walk " + (dir / "missing").string());
}

TEST(IsNixFile, ExtensionMustBeExactlyNix) {
  EXPECT_TRUE(is_nix_file("a/flake.nix"));
  EXPECT_TRUE(is_nix_file(".nix.nix"));
  EXPECT_FALSE(is_nix_file("a.NIX"));
  EXPECT_FALSE(is_nix_file("nix"));
  // A name that is only a leading dot and a word has no extension in std::filesystem, whereas
  // ".nix.nix" above has one.
  EXPECT_FALSE(is_nix_file(".nix"));
  EXPECT_FALSE(is_nix_file("flake.nix.bak"));
}

TEST(FindFlakeDirs, ShallowestFirstThenByteOrderSkippingHiddenAndNodeModules) {
  TempDir dir;
  dir.write("flake.nix", "{}");
  dir.write("hosts/mac/flake.nix", "{}");
  dir.write("b/flake.nix", "{}");
  dir.write("a/flake.nix", "{}");
  dir.write("B/flake.nix", "{}");
  dir.write(".git/flake.nix", "{}");
  dir.write(".hidden/x/flake.nix", "{}");
  dir.write("node_modules/pkg/flake.nix", "{}");
  // The depth counts the flake.nix entry itself: six folders plus the file make 7, one past the
  // limit of 6 used below.
  dir.write("a/b/c/d/e/f/flake.nix", "{}");  // 7 levels down
  dir.write("x/y/z/q/r/flake.nix", "{}");    // 6 levels down
  std::filesystem::create_directories(dir / "dirnamed");
  std::filesystem::create_directories(dir / "notfile/flake.nix");
  std::filesystem::create_directory_symlink(dir / "hosts", dir / "linked");

  // Depth sorts before name, and "B" precedes "a" because its byte value is lower. The root
  // appears as an empty string, and "linked/mac" is absent because directory links aren't
  // followed.
  EXPECT_EQ(discover::find_flake_dirs(dir.path(), 6),
            (std::vector<std::string>{"", "B", "a", "b", "hosts/mac", "x/y/z/q/r"}));
  EXPECT_EQ(discover::find_flake_dirs(dir.path(), 1), (std::vector<std::string>{""}));
  // A missing root yields an empty list here, not an error as in the placeholder pass.
  EXPECT_TRUE(discover::find_flake_dirs(dir / "missing", 6).empty());
}

}  // namespace
}  // namespace ravlin::bootstrap
