#pragma once
// Helpers for the Mac probe and scanner tests: the fixture folder of the
// source tree and small property lists written as XML.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravlin::system::test {

// tests/system/fixtures/<rel> in the source tree.
std::filesystem::path fixture(const std::string& rel);
std::string fixture_text(const std::string& rel);

// An XML property list whose top-level dictionary holds the entries (key,
// XML of the value such as "<true/>"), in order.
std::string xml_plist(const std::vector<std::pair<std::string, std::string>>& entries);

// Binary property lists written object by object, for lists that no writer
// makes (U+0000 in a key, shared or self-referring containers, deep nesting).
// Objects refer to each other by their index in the list given to document().
namespace bplist {
std::string ascii(std::string_view text);
std::string utf16(std::u16string_view text);
std::string integer(std::uint8_t value);
std::string array(const std::vector<std::uint32_t>& items);
std::string dict(const std::vector<std::uint32_t>& keys, const std::vector<std::uint32_t>& values);
std::string document(const std::vector<std::string>& objects, std::uint32_t top = 0);
}  // namespace bplist

// A fake `defaults` for a folder of <domain>.plist files: "export <domain> -"
// prints the file; an unknown domain fails as the real program does. With a
// log file, every domain asked for is appended to it as a line.
std::string fake_defaults_script(const std::filesystem::path& folder, const std::filesystem::path& log = {});

}  // namespace ravlin::system::test
