// Signatures made by Debian's minisign are checked by our reader, and every
// way a signature can fail to fit its file is refused.
#include "platform/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "platform/updater/release_fixture.hpp"
#include "platform/updater/version.hpp"

namespace ravlin::platform::updater {
namespace {

using testing::ReleaseServer;

struct MinisignTest : ::testing::Test {
  ReleaseServer release;
  // The space after \x02 ends the escape: a hex escape takes in as many hex digits as follow it,
  // so an 'a' right behind it would change the byte.
  const std::string message = "archive bytes\n\x01\x02 and more";
};

TEST_F(MinisignTest, SignaturesOfTheMinisignProgramHold) {
  const auto key = minisign::decode_public_key(release.key().public_base64);
  ASSERT_TRUE(key) << key.error().full_message();
  // The base64 covers the whole public key file, comment line included, not just its key line. 152
  // characters are 38 groups of four, which stand for 112 to 114 bytes.
  EXPECT_EQ(release.key().public_base64.size(), 152u);
  // Both signature forms must hold. The parser has to tell them apart from the text alone, as
  // verify() gets no flag.
  for (const bool legacy : {false, true}) {
    const auto sig = minisign::parse_signature(release.sign(message, release.key(), legacy));
    ASSERT_TRUE(sig) << sig.error().full_message();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_TRUE(minisign::verify(*key, *sig, message)) << "legacy=" << legacy;
    // Fed in pieces as a download arrives.
    auto verifier = minisign::Verifier::start(*key, *sig);
    ASSERT_TRUE(verifier);
    // One byte at a time is the smallest split, so the result cannot depend on where a chunk ends.
    // finish() comes once, after the last byte.
    for (char c : message) verifier->update(std::string_view(&c, 1));
    EXPECT_TRUE(verifier->finish());
  }
  // The key id shown is the one minisign prints in the key's comment.
  EXPECT_NE(release.key().public_text.find(minisign::key_id_text(key->key_id)), std::string::npos)
      << release.key().public_text;
}

TEST_F(MinisignTest, AChangedFileOrCommentOrAnotherKeyIsRefused) {
  // The results are dereferenced unchecked here because both texts come straight from the minisign
  // program, which the test above covers.
  const auto key = *minisign::decode_public_key(release.key().public_base64);
  const std::string sig_text = release.sign(message);
  const auto sig = *minisign::parse_signature(sig_text);

  std::string changed = message;
  // Flips the lowest bit of the fourth byte, turning the 'h' (0x68) of "archive" into 'i' (0x69).
  // The length stays the same, so a size check could not notice it.
  changed[3] ^= 1;
  auto r = minisign::verify(key, sig, changed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature verification failed: the file does not match its signature");
  EXPECT_FALSE(minisign::verify(key, sig, message + "x"));

  // The trusted comment is covered by the second signature.
  auto forged = sig;
  // Only the copy's comment changes. The file and its own signature still fit, so the failure must
  // come from the check of the comment.
  forged.trusted_comment += " edited";
  r = minisign::verify(key, forged, message);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signature verification failed: the trusted comment does not match its signature");

  // Another key with the same signature: refused by its id before any check.
  const auto other = release.make_key("other");
  const auto other_key = *minisign::decode_public_key(other.public_base64);
  r = minisign::verify(other_key, sig, message);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the signature was made with key " + minisign::key_id_text(sig.key_id) +
                                     ", not with the update key " + minisign::key_id_text(other_key.key_id));
  // The same id on another key (a forged id) still fails the check itself.
  auto same_id = other_key;
  // With the ids equal the comparison of ids passes, but the key bytes are still those of the
  // other pair.
  same_id.key_id = key.key_id;
  EXPECT_FALSE(minisign::verify(same_id, sig, message));
}

TEST_F(MinisignTest, MalformedKeysAndSignaturesAreRefused) {
  const std::string sig_text = release.sign(message);
  // Splits the signature text into lines without their newlines. The newline at the end leaves the
  // rest empty, so the loop stops without adding an empty fifth line.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::string_view rest = sig_text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      out.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return out;
  }();
  // Fatal, because the cases below index lines[0] to lines[3].
  ASSERT_EQ(lines.size(), 4u);
  const std::string sig_line = lines[1];
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case spoils one part of a good signature and names a fragment of the expected error.
  // Cutting the line to 40 characters leaves 30 bytes. "Xx" plus 72 letters has the right 74
  // bytes, so it gets past the length check and fails on its algorithm. "AAAA" decodes to 3 bytes.
  const std::vector<Case> signatures = {
      {"", "four lines"},
      {lines[0] + "\n" + sig_line + "\n", "four lines"},
      {lines[0] + "\n!!!!\n" + lines[2] + "\n" + lines[3], "the signature is not valid base64"},
      {lines[0] + "\n" + sig_line.substr(0, 40) + "\n" + lines[2] + "\n" + lines[3], "instead of 74"},
      {lines[0] + "\n" + ReleaseServer::base64(std::string("Xx") + std::string(72, 'a')) + "\n" + lines[2] + "\n" +
           lines[3],
       "unknown algorithm"},
      {lines[0] + "\n" + sig_line + "\n" + "comment: x\n" + lines[3], "four lines"},
      {lines[0] + "\n" + sig_line + "\n" + lines[2] + "\nAAAA", "global signature has 3 bytes"},
  };
  for (const auto& c : signatures) {
    const auto r = minisign::parse_signature(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // Windows line ends are read like plain ones.
  std::string crlf;
  for (const auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(minisign::parse_signature(crlf));
  // decode_signature() takes the whole signature file wrapped in base64 once more, the form a
  // manifest carries.
  EXPECT_TRUE(minisign::decode_signature(ReleaseServer::base64(sig_text)));

  // In turn: no base64, a comment without a key line, a key line of two bytes, and a well-formed
  // signature file in the place of a key.
  for (const std::string& key :
       {std::string("not base64 at all"), ReleaseServer::base64("untrusted comment: x\n"),
        ReleaseServer::base64("untrusted comment: x\nRWQ=\n"), ReleaseServer::base64(sig_text)}) {
    EXPECT_FALSE(minisign::decode_public_key(key)) << key;
  }
}

TEST(Version, OrderFollowsSemanticVersioning) {
  const std::vector<std::string> ascending = {
      "0.9.9",         "0.33.0",         "0.33.1-alpha", "0.33.1-alpha.1", "0.33.1-alpha.beta",
      "0.33.1-beta.2", "0.33.1-beta.11", "0.33.1-rc.1",  "0.33.1",         "0.33.2",
      "1.0.0",         "10.0.0",         "9999.0.0"};
  // Compares neighbours, so 13 versions give 12 pairs. Some pairs would sort wrongly as text:
  // 0.9.9 comes before 0.33.0, and beta.2 before beta.11. A pre-release sorts before its release.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = parse_version(ascending[i]);
    const auto b = parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // A leading "v" is accepted, and build metadata after "+" takes no part in the comparison.
  EXPECT_EQ(*parse_version("v1.2.3+build.5"), *parse_version("1.2.3"));
  // Covers too few or too many parts, leading zeros in the core and in a numeric pre-release part,
  // empty identifiers after "-", "." and "+", a leading space and a negative number.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01", "1.2.3+",
                          " 1.2.3", "1.2.-3"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace ravlin::platform::updater
