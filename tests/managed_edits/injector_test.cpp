// The module-import injector: where the entry goes, how it is indented, when
// nothing changes, and which file of a flake takes it.

#include <gtest/gtest.h>

#include "managed_edits/managed_edit.hpp"
#include "testing/nix_oracle.hpp"
#include "testing/temp_dir.hpp"
#include "utils/files.hpp"

namespace ravlin::managed_edits::managed_edit {
namespace {

// The injector looks for this as plain text in the whole file before adding it, so its exact
// spelling matters: "../modules/darwin/system-defaults.nix" contains it from the second character
// on and counts as a match.
constexpr std::string_view kEntry = "./modules/darwin/system-defaults.nix";

// The entry goes directly before the closing bracket with a line feed after it, which puts "]" at
// the start of a line. Another line feed goes in front unless the list text already ends with one:
// "agenix\n]" gains none, while "\n  ]" leaves its two spaces behind as a blank line.
TEST(ModuleImport, EntriesAndIndentation) {
  struct Case {
    const char* name;
    std::string text;
    // The whole text expected back, so a change outside the list fails the case too.
    std::string injected;
  };
  // Indentation is copied as it stands, so a tab stays a tab, but the added break is a bare LF
  // even among CRLF lines.
  const Case cases[] = {
      {"one line: a break after the text, the one space of the only line",
       "{ modules = [ ./configuration.nix inputs.home-manager.darwinModules.home-manager ]; }\n",
       "{ modules = [ ./configuration.nix inputs.home-manager.darwinModules.home-manager \n"
       " ./modules/darwin/system-defaults.nix\n]; }\n"},
      {"lines of inputs lend their indentation", "{\n  modules = [\n      inputs.a.darwinModules.a\n  ];\n}\n",
       "{\n  modules = [\n      inputs.a.darwinModules.a\n  \n      ./modules/darwin/system-defaults.nix\n];\n}\n"},
      {"only names: ten spaces", "{\n  modules = [\n    home-manager\n    agenix\n];\n}\n",
       "{\n  modules = [\n    home-manager\n    agenix\n          ./modules/darwin/system-defaults.nix\n];\n}\n"},
      {"a tab and CRLF lines", "{\r\n  modules = [\r\n\t./configuration.nix\r\n];\r\n}\r\n",
       "{\r\n  modules = [\r\n\t./configuration.nix\r\n\t./modules/darwin/system-defaults.nix\n];\r\n}\r\n"},
      {"a longer path holds the entry already", "{ modules = [ ../modules/darwin/system-defaults.nix ]; }",
       "{ modules = [ ../modules/darwin/system-defaults.nix ]; }"},
      {"a comment holds the entry already", "{ modules = [ ]; } # ./modules/darwin/system-defaults.nix",
       "{ modules = [ ]; } # ./modules/darwin/system-defaults.nix"},
      {"the first modules only, spaces around =", "{ xmodules = 1; modules\t=\n[ ./a.nix ]; other.modules = [ ]; }",
       "{ xmodules = 1; modules\t=\n[ ./a.nix \n ./modules/darwin/system-defaults.nix\n]; other.modules = [ ]; }"},
  };
  for (const Case& c : cases) {
    const auto injected = inject_module_import(c.text, kEntry);
    // An entry that is already there is a success with the text unchanged, not an error. Stopping
    // here also keeps the dereference below from reading an empty result.
    ASSERT_TRUE(injected) << c.name << ": " << injected.error().message();
    EXPECT_EQ(*injected, c.injected) << c.name;
  }
}

TEST(ModuleImport, ResultsStayNix) {
  // What the injector makes of a real flake still parses.
  const std::string flake =
      "{\n  outputs = { self, darwin }: {\n    darwinConfigurations.mac = darwin.lib.darwinSystem {\n"
      "      modules = [\n        ./configuration.nix\n      ];\n    };\n  };\n}\n";
  const auto injected = inject_module_import(flake, "./.ravlin");
  ASSERT_TRUE(injected);
  EXPECT_EQ(*injected,
            "{\n  outputs = { self, darwin }: {\n    darwinConfigurations.mac = darwin.lib.darwinSystem {\n"
            "      modules = [\n        ./configuration.nix\n      \n        ./.ravlin\n];\n    };\n  };\n}\n");
  ravlin::testing::NixOracle nix;
  // Only the syntax is checked: the test creates neither ./configuration.nix nor ./.ravlin.
  EXPECT_TRUE(nix.parse(*injected).ok) << nix.parse(*injected).output;
}

TEST(ModuleImport, ListsThatCannotTakeAnEntry) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The errors follow the order of the search: the assignment, then an opening bracket as its
  // value, then the matching close. Text that ends right after "=" fails at the second step.
  const Case cases[] = {
      {"{ imports = [ ]; }", "Could not find 'modules' assignment"},
      {"{ modules = import ./modules.nix; }",
       "modules value is not a list literal \u2014 cannot inject import automatically"},
      {"{ modules =", "modules value is not a list literal \u2014 cannot inject import automatically"},
      {"{ modules = [ ./a.nix ", "Unmatched modules list \u2014 no closing ']' found"},
      // A bracket in a string counts: the list never closes.
      {"{ modules = [ \"[\" ./a.nix ]; }", "Unmatched modules list \u2014 no closing ']' found"},
  };
  for (const Case& c : cases) {
    const auto injected = inject_module_import(c.text, kEntry);
    ASSERT_FALSE(injected) << c.text;
    EXPECT_EQ(injected.error().message(), c.error) << c.text;
  }
  // A bracket in a comment raises the depth: the list closes at a later "]".
  const std::string text = "{ modules = [ # [ old\n ./a.nix ]; x = \"]\"; }";
  // The depth goes to 1 at offset 12, 2 at 16 in the comment, back to 1 at 31 after ./a.nix, and 0
  // at 39 inside the string. The bounds are the offsets of the two brackets themselves.
  const auto bounds = find_modules_list_bounds(text);
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->first, text.find('['));
  EXPECT_EQ(bounds->second, text.rfind(']'));
}

// The steps share one folder and build on the files left by earlier ones, so their order matters.
TEST(ModuleImport, TheFlakeOrTheFlakePartsModule) {
  ravlin::testing::TempDir dir;
  // ASSERT_TRUE needs a function returning void and leaves only this lambda when it fails; the
  // test itself runs on.
  auto write = [&](const std::string& rel, std::string_view text) {
    std::filesystem::create_directories((dir / rel).parent_path());
    ASSERT_TRUE(utils::write_file_atomic(dir / rel, text, 0644));
  };
  // No flake at all.
  auto missing = inject_darwin_module_import(dir.path(), "system-defaults.nix", "test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read flake.nix");

  // A flake without a list and no flake-parts module.
  write("flake.nix", "{ outputs = _: { }; }\n");
  auto none = inject_darwin_module_import(dir.path(), "system-defaults.nix", "test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Could not find modules list in flake.nix or flake-modules/darwin.nix");

  // The flake-parts module takes the entry relative to its own folder.
  write("flake-modules/darwin.nix", "{ modules = [\n  ../hosts/mac.nix\n]; }\n");
  // The caller passes a bare file name; the prefix depends on the file that takes the entry,
  // "./modules/darwin/" for flake.nix and "../modules/darwin/" from flake-modules.
  auto parts = inject_darwin_module_import(dir.path(), "system-defaults.nix", "test");
  ASSERT_TRUE(parts) << parts.error().full_message();
  // The result is the path of the file that was edited, which tells the caller where the import
  // went.
  EXPECT_EQ(*parts, dir / "flake-modules/darwin.nix");
  EXPECT_EQ(*utils::read_file(*parts),
            "{ modules = [\n  ../hosts/mac.nix\n  ../modules/darwin/system-defaults.nix\n]; }\n");

  // A flake-parts module without a list.
  write("flake-modules/darwin.nix", "{ }\n");
  // Once the flake-parts file exists, its own injection error is passed on behind a prefix,
  // instead of the message that names both files.
  auto broken = inject_darwin_module_import(dir.path(), "system-defaults.nix", "test");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "Failed to inject module import: Could not find 'modules' assignment");

  // A flake with a list wins.
  write("flake.nix", "{ modules = [ ./configuration.nix ]; }\n");
  // The flake-parts module still has no list here, which does no harm because flake.nix can take
  // the entry.
  auto flake = inject_darwin_module_import(dir.path(), "homebrew.nix", "test");
  ASSERT_TRUE(flake);
  EXPECT_EQ(*flake, dir / "flake.nix");
  EXPECT_EQ(*utils::read_file(*flake), "{ modules = [ ./configuration.nix \n ./modules/darwin/homebrew.nix\n]; }\n");

  // A module file that cannot be read.
  auto unreadable = inject_module_import_into_file(dir / "nothing.nix", kEntry);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "Failed to read target module file");
}

}  // namespace
}  // namespace ravlin::managed_edits::managed_edit
