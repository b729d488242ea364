/*
 * Checks the manifest text built from a base address, a version and a signature, both byte for
 * byte and after parsing it back.
 */
#include "updater_pin/manifest.hpp"

#include <gtest/gtest.h>

#include "wire/json.hpp"

namespace ravlin::updater_pin {
namespace {

// The pinned version appears in the notes and the URL, while the version field itself reads
// 9999.0.0.
TEST(PinnedManifest, IsCompactWithSortedKeys) {
  EXPECT_EQ(build_manifest_json("https://releases.example.com", "0.32.0", "U0lH"),
            R"j({"notes":"Pinned to v0.32.0 (developer install)","platforms":{"darwin-aarch64":{)j"
            R"j("signature":"U0lH","url":"https://releases.example.com/0.32.0/ravlin.app.tar.gz"}},)j"
            R"j("pub_date":"2020-01-01T00:00:00Z","version":"9999.0.0"})j");
}

TEST(PinnedManifest, TheSignatureTravelsExactlyAsGiven) {
  // Holds characters that JSON must escape as well as a two-byte é, so lost or doubled escaping
  // would change the parsed value.
  const std::string signature = "line one\nquote \" backslash \\ tab \t é\r\n";
  const std::string text = build_manifest_json("https://r.example", "1.0.0", signature);
  // Line breaks inside the signature are escaped, which keeps the manifest on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto parsed = wire::parse(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["platforms"]["darwin-aarch64"]["signature"], signature);

  // An empty version leaves an empty place (callers refuse it before).
  const auto empty = *wire::parse(build_manifest_json("https://r.example", "", "s"));
  EXPECT_EQ(empty["notes"], "Pinned to v (developer install)");
  // With nothing between the separators, the two slashes meet.
  EXPECT_EQ(empty["platforms"]["darwin-aarch64"]["url"], "https://r.example//ravlin.app.tar.gz");
}

}  // namespace
}  // namespace ravlin::updater_pin
