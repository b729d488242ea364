#include "system/plist.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "mac_fixture.hpp"

namespace ravlin::system::plist {
namespace {

using test::xml_plist;

// The same dictionary in binary form, written by libplist.
std::string to_binary(const std::string& xml) {
  plist_t node = nullptr;
  plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(node, &bin, &length);
  std::string out(bin, length);
  std::free(bin);
  plist_free(node);
  return out;
}

TEST(Plist, ReadsXmlAndBinaryAlike) {
  const std::string xml = xml_plist({{"flag", "<true/>"},
                                     {"negative", "<integer>-5</integer>"},
                                     {"huge", "<integer>18446744073709551615</integer>"},
                                     {"name", "<string>caf\xc3\xa9 &amp; co</string>"},
                                     {"list", "<array><string>a</string><integer>1</integer></array>"}});
  for (const std::string& bytes : {xml, to_binary(xml)}) {
    auto doc = Document::parse(bytes);
    ASSERT_TRUE(doc) << doc.error().message();
    const auto items = doc->root().dictionary_items();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].first, "flag");
    EXPECT_TRUE(items[0].second.boolean());
    EXPECT_EQ(items[1].second.integer_text(), "-5");
    EXPECT_EQ(items[2].second.integer_text(), "18446744073709551615");
    EXPECT_EQ(items[3].second.string(), "caf\xc3\xa9 & co");
    EXPECT_EQ(items[4].second.kind(), Kind::Array);
    EXPECT_EQ(items[4].second.array_items().at(1).describe(), "integer `1`");
    EXPECT_EQ(items[4].second.describe(), "sequence");
    EXPECT_TRUE(doc->repeated_top_level_keys().empty());
  }
}

TEST(Plist, AnythingElseIsNotAPropertyList) {
  for (const std::string bytes : {"", "hello", "<plist><dict><key>a</key></plist>", "bplist00garbage"}) {
    auto doc = Document::parse(bytes);
    ASSERT_FALSE(doc) << bytes;
    EXPECT_EQ(doc.error().message(), "not a property list");
  }
}

TEST(Plist, RepeatedKeysAreFoundInBothForms) {
  // XML: the parser keeps the later value only, so the text is what tells.
  const std::string xml = xml_plist({{"Label", "<string>one</string>"},
                                     {"Nested", "<dict><key>x</key><true/><key>x</key><true/></dict>"},
                                     {"Label", "<string>two</string>"},
                                     {"Other", "<false/>"}});
  auto doc = Document::parse(xml);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->repeated_top_level_keys(), std::vector<std::string>{"Label"});
  EXPECT_EQ(doc->root().dictionary_items().at(0).second.string(), "two");

  // Binary: the list holds both entries; turn "Lbbel" into a second "Label".
  std::string bin = to_binary(xml_plist({{"Label", "<string>one</string>"}, {"Lbbel", "<string>two</string>"}}));
  bin[bin.find("Lbbel") + 1] = 'a';
  doc = Document::parse(bin);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->repeated_top_level_keys(), std::vector<std::string>{"Label"});
}

}  // namespace
}  // namespace ravlin::system::plist
