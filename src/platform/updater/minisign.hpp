#pragma once
// PLATFORM LAYER: minisign public keys and signatures (Ed25519), as the
// self-updater uses them.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of
// the algorithm "Ed", an 8-byte key id and the 32-byte key. A signature file
// is four lines: an untrusted comment, the base64 of the algorithm ("Ed": the
// file itself was signed; "ED": its BLAKE2b-512 digest was), the key id and
// the 64-byte signature, then "trusted comment: ..." and the base64 of a
// second signature over the first one followed by the trusted comment's text.
// Both signatures must hold for a file to count as signed.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace ravlin::platform::updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key of a public key file's text.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The key of the base64 text of a public key file (how the updater is
// configured with it).
Result<PublicKey> decode_public_key(std::string_view base64_of_file);

// The signature of a signature file's text.
Result<Signature> parse_signature(std::string_view file_text);
// The signature of the base64 text of a signature file (how manifests carry
// it).
Result<Signature> decode_signature(std::string_view base64_of_file);

// Key ids are shown as minisign shows them: the id read as a little-endian
// number, in upper-case hex digits without leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks a signed file fed piece by piece.
class Verifier {
 public:
  // Fails when the signature was made by another key than `key`.
  static Result<Verifier> start(const PublicKey& key, Signature signature);
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;
  ~Verifier();

  void update(std::string_view bytes);
  // Whether both signatures hold for everything fed.
  Result<void> finish();

 private:
  struct State;
  explicit Verifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Checks a whole message.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace ravlin::platform::updater::minisign
