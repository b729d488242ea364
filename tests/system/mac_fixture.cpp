/*
 * Produces the input for the Mac tests: fixture paths, property lists in XML and binary form, and
 * a shell script that acts as `defaults`. For a binary list, each helper returns the bytes of one
 * object, and document() joins them and adds the offset table and trailer. References are written
 * four bytes wide, which must agree with the reference size in that trailer.
 */
#include "mac_fixture.hpp"

#include "testing/temp_dir.hpp"

namespace ravlin::system::test {

std::filesystem::path fixture(const std::string& rel) {
  return std::filesystem::path(RAVLIN_SOURCE_DIR) / "tests" / "system" / "fixtures" / rel;
}

std::string fixture_text(const std::string& rel) { return testing::read_file(fixture(rel)); }

std::string xml_plist(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  // Nothing is escaped or checked, which is how tests get repeated keys and NUL characters into a
  // list.
  for (const auto& [key, value] : entries) xml += "\t<key>" + key + "</key>\n\t" + value + "\n";
  return xml + "</dict>\n</plist>\n";
}

namespace bplist {
namespace {

void put_big_endian(std::string& out, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// A marker with its count: in the low four bits, or 0xF and an integer object.
std::string marker(unsigned kind, std::size_t count) {
  std::string out;
  // Five characters of ASCII give the single byte 0x55. A count of 200 in an array gives 0xAF,
  // 0x12 and then 00 00 00 C8.
  if (count < 15) {
    out += static_cast<char>((kind << 4) | count);
  } else {
    out += static_cast<char>((kind << 4) | 0x0F);
    out += static_cast<char>(0x12);  // a 4-byte integer follows
    put_big_endian(out, count, 4);
  }
  return out;
}

}  // namespace

std::string ascii(std::string_view text) { return marker(0x5, text.size()) + std::string(text); }

std::string utf16(std::u16string_view text) {
  // The count is in 16-bit units, not bytes.
  std::string out = marker(0x6, text.size());
  for (const char16_t unit : text) put_big_endian(out, unit, 2);
  return out;
}

std::string integer(std::uint8_t value) { return std::string{static_cast<char>(0x10), static_cast<char>(value)}; }

std::string array(const std::vector<std::uint32_t>& items) {
  std::string out = marker(0xA, items.size());
  for (const auto ref : items) put_big_endian(out, ref, 4);
  return out;
}

std::string dict(const std::vector<std::uint32_t>& keys, const std::vector<std::uint32_t>& values) {
  std::string out = marker(0xD, keys.size());
  // All keys come before all values, and the count is taken from the keys, so both lists must have
  // the same length.
  for (const auto ref : keys) put_big_endian(out, ref, 4);
  for (const auto ref : values) put_big_endian(out, ref, 4);
  return out;
}

std::string document(const std::vector<std::string>& objects, std::uint32_t top) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    // Taken before the object is appended, so it is where the object starts; the first is 8, just
    // after the header.
    offsets.push_back(out.size());
    out += object;
  }
  const std::uint64_t table = out.size();
  for (const auto offset : offsets) put_big_endian(out, offset, 4);
  // From here the trailer takes 6 + 1 + 1 + 3 × 8 = 32 bytes.
  out += std::string(6, '\0');
  out += static_cast<char>(4);  // offset size
  out += static_cast<char>(4);  // reference size
  put_big_endian(out, objects.size(), 8);
  put_big_endian(out, top, 8);
  put_big_endian(out, table, 8);
  return out;
}

}  // namespace bplist

std::string fake_defaults_script(const std::filesystem::path& folder, const std::filesystem::path& log) {
  // The domain is logged before the arguments are checked, so a malformed call leaves a line too.
  return (log.empty() ? std::string() : "echo \"$2\" >> '" + log.string() + "'\n") +
         "[ \"$1\" = export ] && [ \"$3\" = - ] && [ $# -eq 3 ] || exit 64\n"
         "f='" +
         folder.string() +
         "'/\"$2\".plist\n"
         "[ -f \"$f\" ] || { echo \"Domain $2 does not exist\" >&2; exit 1; }\n"
         "exec cat \"$f\"\n";
}

}  // namespace ravlin::system::test
