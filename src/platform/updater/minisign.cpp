// PLATFORM LAYER: minisign keys and signatures (see minisign.hpp).
#include "platform/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "utils/lines.hpp"

namespace ravlin::platform::updater::minisign {

namespace {

// Reads minisign public keys and signatures from their text form and checks a file against them
// with libsodium. Parsing checks line counts, prefixes and byte lengths before copying fixed-size
// fields out. Verification then runs in order: start matches the key ids and prepares the state,
// update takes the file in pieces of whatever size, and finish checks first the file's signature
// and then the one over the trusted comment. The signature's algorithm bytes decide whether the
// pieces are hashed as they arrive or collected in memory.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Repeated calls are fine: sodium_init answers 1 when the library is already initialised, and only
// a negative result is a failure.
Result<void> ensure_sodium() {
  if (sodium_init() < 0) return fail("the cryptography library could not be initialised");
  return {};
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, std::string_view what) {
  // Room for the whole groups plus a partial one: 56 characters give 56 / 4 * 3 + 3 = 45 bytes,
  // enough for the 42 of a public key. The vector is cut to the real length afterwards.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed although it stopped early at a foreign
  // character. Comparing the pointer with the end of the text refuses such trailing content, while
  // the listed whitespace is skipped.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("{} is not valid base64", what);
  }
  out.resize(len);
  return out;
}

// Reads N bytes without a check, so callers must verify the source length first.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
  std::memcpy(out.data(), from, N);
}

}  // namespace

// Reads the id as a little-endian number, so the bytes 34 12 followed by six zeros print as
// "1234". Leading zeros are not shown.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < key_id.size(); ++i) value |= static_cast<std::uint64_t>(key_id[i]) << (8 * i);
  return fmt::format("{:X}", value);
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
  const auto lines = utils::split_lines(file_text, utils::CarriageReturn::AtEveryLineEnd);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return fail("the public key is not a minisign public key (two lines: an untrusted comment and the key)");
  }
  const auto bytes = TRY(base64_decode(lines[1], "the public key"));
  // The layout is 2 algorithm bytes, 8 of key id and 32 of key, hence the offsets 2 and 10 below.
  if (bytes.size() != 2 + 8 + 32) return fail("the public key has {} bytes instead of 42", bytes.size());
  if (bytes[0] != 'E' || bytes[1] != 'd') return fail("the public key is not an Ed25519 key");
  PublicKey key;
  copy_into(key.key_id, bytes.data() + 2);
  copy_into(key.key, bytes.data() + 10);
  return key;
}

// Here the whole two-line file is wrapped in another base64 layer, so the key line gets decoded
// twice.
Result<PublicKey> decode_public_key(std::string_view base64_of_file) {
  const auto bytes = TRY(base64_decode(base64_of_file, "the public key text"));
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Signature> parse_signature(std::string_view file_text) {
  const auto lines = utils::split_lines(file_text, utils::CarriageReturn::AtEveryLineEnd);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(
        "the signature is not a minisign signature (four lines: an untrusted comment, the signature, a trusted "
        "comment and the global signature)");
  }
  const auto bytes = TRY(base64_decode(lines[1], "the signature"));
  if (bytes.size() != 2 + 8 + 64) return fail("the signature has {} bytes instead of 74", bytes.size());
  Signature sig;
  // The case of the second letter matters: "Ed" signs the file's bytes themselves, "ED" signs
  // their hash.
  if (bytes[0] == 'E' && bytes[1] == 'd') {
    sig.prehashed = false;
  } else if (bytes[0] == 'E' && bytes[1] == 'D') {
    sig.prehashed = true;
  } else {
    return fail("the signature uses an unknown algorithm");
  }
  copy_into(sig.key_id, bytes.data() + 2);
  copy_into(sig.signature, bytes.data() + 10);
  // The prefix is dropped because the global signature covers the comment's text without it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = TRY(base64_decode(lines[3], "the global signature"));
  if (global.size() != 64) return fail("the global signature has {} bytes instead of 64", global.size());
  copy_into(sig.global_signature, global.data());
  return sig;
}

Result<Signature> decode_signature(std::string_view base64_of_file) {
  const auto bytes = TRY(base64_decode(base64_of_file, "the signature text"));
  return parse_signature(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Holds copies of the key and signature, so the caller's objects need not outlive the verifier.
struct Verifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash{};
  std::string message;  // only for signatures over the file itself
};

Verifier::Verifier(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted after State is defined because destroying the unique_ptr needs the complete
// type. A moved-from verifier has no state and must not be updated or finished.
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;
Verifier::~Verifier() = default;

Result<Verifier> Verifier::start(const PublicKey& key, Signature signature) {
  TRY_VOID(ensure_sodium());
  // Comparing ids gives a clear error for the wrong key but proves nothing about the file; that is
  // left to finish.
  if (signature.key_id != key.key_id) {
    return fail("the signature was made with key {}, not with the update key {}", key_id_text(signature.key_id),
                key_id_text(key.key_id));
  }
  auto state = std::make_unique<State>();
  state->key = key;
  state->signature = std::move(signature);
  if (state->signature.prehashed) {
    // An unkeyed hash of 64 bytes. The length is fixed at this point and must equal the one asked
    // for in finish.
    crypto_generichash_init(&state->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  return Verifier(std::move(state));
}

// With hashing, memory use stays constant however large the file; otherwise it grows with the
// file.
void Verifier::update(std::string_view bytes) {
  if (state_->signature.prehashed) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  } else {
    state_->message.append(bytes);
  }
}

// Call this once, after the last update, since finalising ends the hash state.
Result<void> Verifier::finish() {
  const Signature& sig = state_->signature;
  std::vector<unsigned char> signed_bytes;
  if (sig.prehashed) {
    signed_bytes.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash_final(&state_->hash, signed_bytes.data(), signed_bytes.size());
  } else {
    signed_bytes.assign(state_->message.begin(), state_->message.end());
  }
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes.data(), signed_bytes.size(),
                                  state_->key.key.data()) != 0) {
    return fail("signature verification failed: the file does not match its signature");
  }
  // The global signature covers the 64 signature bytes followed by the comment, so a 20-byte
  // comment gives 84 bytes. This ties the comment to this very signature, and the comment should
  // not be relied on before this check succeeds.
  std::vector<unsigned char> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), state_->key.key.data()) !=
      0) {
    return fail("signature verification failed: the trusted comment does not match its signature");
  }
  return {};
}

// For a message already in memory, passed through the same three steps as a single piece.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  auto verifier = TRY(Verifier::start(key, signature));
  verifier.update(message);
  return verifier.finish();
}

}  // namespace ravlin::platform::updater::minisign
