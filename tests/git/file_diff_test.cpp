#include "git/file_diff.hpp"

#include <gtest/gtest.h>

#include "utils/text.hpp"

namespace ravlin::git {
namespace {

TEST(SensitiveOrOpaque, PathAndContentRules) {
  const std::string b64_200(200, 'A');
  const std::string b64_201(201, 'A');
  struct Case {
    std::string path;
    std::string text;
    bool binary;
    bool expected;
  } cases[] = {
      {"flake.nix", "+  foo = 1;\n", false, false},
      {"image.png", "", true, true},
      {"flake.lock", "+{}\n", false, true},
      {"bun.lockb", "", false, true},
      {"web/pnpm-lock.yaml", "+x\n", false, true},
      {"npm-shrinkwrap.json", "+x\n", false, true},
      {"sub/package-lock.json", "+x\n", false, true},
      {"package-lock.json.bak", "+x\n", false, false},
      {"gh.token", "+x\n", false, true},
      {"keys/host.age", "+x\n", false, true},
      {"secrets/db.yaml", "+x\n", false, true},
      {"hosts/a/secrets/db.yaml", "+x\n", false, true},
      {"mysecrets/db.yaml", "+x\n", false, false},
      {"dist/app.min.js", "+x\n", false, true},
      {"dist/app.js.map", "+x\n", false, true},
      {"style.min.css", "+x\n", false, true},
      {"home/raycast/extensions/x/a.ts", "+x\n", false, true},
      {"FLAKE.LOCK", "+x\n", false, false},  // case-sensitive
      {"key.nix", "+-----BEGIN OPENSSH PRIVATE KEY-----\n", false, true},
      {"key.nix", "+-----BEGIN\n", false, false},
      {"s.yaml", "+password: ENC[AES256_GCM,data:abc]\n", false, true},
      {"a.yaml", "+  " + b64_201 + "\n", false, true},
      {"a.yaml", "+  " + b64_200 + "\n", false, false},
      {"a.yaml", "++--  " + b64_201 + "\r\n", false, true},
      // A "\r" ends a line only before "\n": on a last line without one it is
      // part of the token.
      {"a.yaml", "+" + b64_200 + "\r\n", false, false},
      {"a.yaml", "+" + b64_200 + "\r", false, true},
      {"a.yaml", "+" + std::string(150, 'A') + "-" + std::string(150, 'A') + "\n", false, false},
      {"a.yaml", "+" + std::string(150, 'a') + "/+=\r" + std::string(60, '9') + "\n", false, true},
      {"a.yaml", " " + std::string(250, 'x') + " y\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sensitive_or_opaque(c.path, c.text, c.binary), c.expected) << c.path << " | " << c.text.substr(0, 40);
  }
}

TEST(ChangeHash, Sha256OfNameZeroAndTrimmedText) {
  const std::string diff = "@@ -1,1 +1,1 @@\n-a\n+b\n";
  std::string input = "flake.nix";
  input.push_back('\0');
  input += "@@ -1,1 +1,1 @@\n-a\n+b";
  EXPECT_EQ(change_hash("flake.nix", diff), utils::sha256_hex(input));
  // White space at the very end never changes the hash, including Unicode
  // white space; white space inside the text does.
  EXPECT_EQ(change_hash("flake.nix", diff), change_hash("flake.nix", diff + "  \t\u3000\n"));
  EXPECT_NE(change_hash("flake.nix", diff), change_hash("flake.nix", " " + diff));
  EXPECT_NE(change_hash("flake.nix", diff), change_hash("other.nix", diff));
  EXPECT_EQ(change_hash("flake.nix", diff).size(), 64u);
}

TEST(TruncateDiffText, SixtyLinesThenMarker) {
  auto lines = [](int n, std::string_view end) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += "l" + std::to_string(i) + std::string(end);
    return s;
  };
  const std::string sixty = truncate_diff_text(lines(60, "\n"));
  EXPECT_EQ(sixty, lines(60, "\n").substr(0, lines(60, "\n").size() - 1));
  const std::string sixty_one = truncate_diff_text(lines(61, "\r\n"));
  EXPECT_TRUE(sixty_one.ends_with("l60\n... [truncated]"));
  EXPECT_EQ(std::count(sixty_one.begin(), sixty_one.end(), '\n'), 60);
  EXPECT_EQ(sixty_one.find('\r'), std::string::npos);
  EXPECT_EQ(truncate_diff_text("a\nb\n"), "a\nb");
  EXPECT_EQ(truncate_diff_text("a\n\nb"), "a\n\nb");
  EXPECT_EQ(truncate_diff_text(""), "");
}

}  // namespace
}  // namespace ravlin::git
