// PLATFORM LAYER: the self-updater's manifest (see manifest.hpp).
#include "platform/updater/manifest.hpp"

#include "wire/json.hpp"

namespace ravlin::platform::updater {

namespace {

// Turns the update manifest's JSON text into a typed record, stopping at the first value of the
// wrong shape. Top-level fields are read first, then the platform entries, through two helpers
// that differ on absence: the optional one maps a missing or null value to nothing, the required
// one fails.
Result<std::optional<std::string>> optional_text(const wire::Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail("invalid manifest: \"{}\" is not a text", key);
  return std::optional<std::string>(it->get<std::string>());
}

// Null counts as a wrong type here, while an empty text is accepted. The `where` prefix is empty
// for top-level keys.
Result<std::string> required_text(const wire::Value& object, std::string_view key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) return fail("invalid manifest: {}\"{}\" is missing", where, key);
  if (!it->is_string()) return fail("invalid manifest: {}\"{}\" is not a text", where, key);
  return it->get<std::string>();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = wire::parse(text);
  if (!parsed) return fail(rephrased(parsed.error(), "invalid manifest: {}", parsed.error().message()));
  const wire::Value& root = *parsed;
  if (!root.is_object()) return fail("invalid manifest: not a JSON object");
  Manifest manifest;
  manifest.version = TRY(required_text(root, "version", ""));
  manifest.notes = TRY(optional_text(root, "notes"));
  manifest.pub_date = TRY(optional_text(root, "pub_date"));
  const auto platforms = root.find("platforms");
  // Without platforms the manifest is still valid and its map stays empty.
  if (platforms != root.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("invalid manifest: \"platforms\" is not an object");
    for (const auto& [key, entry] : platforms->items()) {
      // Names the entry in errors, as in: platform "a": "url" is missing. One bad entry fails the
      // whole manifest, even if it is for another platform.
      const std::string where = "platform \"" + key + "\": ";
      if (!entry.is_object()) return fail("invalid manifest: {}not an object", where);
      ManifestDownload download;
      download.url = TRY(required_text(entry, "url", where));
      download.signature = TRY(required_text(entry, "signature", where));
      manifest.platforms.emplace(key, std::move(download));
    }
  }
  return manifest;
}

}  // namespace ravlin::platform::updater
