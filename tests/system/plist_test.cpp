#include "system/plist.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

#include "mac_fixture.hpp"

namespace ravlin::system::plist {
namespace {

using test::xml_plist;
namespace bplist = test::bplist;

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

// Arrays nested `levels` deep around one integer, in both forms.
std::string nested_binary(std::uint32_t levels) {
  std::vector<std::string> objects;
  for (std::uint32_t i = 0; i < levels; ++i) objects.push_back(bplist::array({i + 1}));
  objects.push_back(bplist::integer(7));
  return bplist::document(objects);
}

std::string nested_xml(std::size_t levels) {
  std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  for (std::size_t i = 0; i < levels; ++i) xml += "<array>";
  xml += "<integer>7</integer>";
  for (std::size_t i = 0; i < levels; ++i) xml += "</array>";
  return xml + "</plist>";
}

TEST(Plist, NulInAStringOrKeyIsRefusedInBothForms) {
  using namespace std::string_literals;
  const std::string refused = "property list holds a NUL character in a string or key";
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"binary ASCII value",
       bplist::document({bplist::dict({1}, {2}), bplist::ascii("Label"), bplist::ascii("a\0b"s)})},
      {"binary UTF-16 value",
       bplist::document({bplist::dict({1}, {2}), bplist::ascii("Label"), bplist::utf16(u"a\0b"s)})},
      {"binary ASCII key", bplist::document({bplist::dict({1}, {2}), bplist::ascii("La\0bel"s), bplist::ascii("x")})},
      {"binary UTF-16 key", bplist::document({bplist::dict({1}, {2}), bplist::utf16(u"La\0bel"s), bplist::ascii("x")})},
      {"binary nested value", bplist::document({bplist::array({1}), bplist::array({2}), bplist::utf16(u"\0"s)})},
      {"XML value", test::xml_plist({{"Label", "<string>a\0b</string>"s}})},
      {"XML key", test::xml_plist({{"La\0bel"s, "<string>x</string>"}})},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.bytes);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().message(), refused) << c.name;
  }
  // Data may hold any byte, and strings read with their whole length.
  auto doc = Document::parse(bplist::document({bplist::dict({1, 2}, {3, 4}), bplist::ascii("bytes"),
                                               bplist::ascii("text"), "\x43\0\0\0"s, bplist::utf16(u"caf\u00e9")}));
  ASSERT_TRUE(doc) << doc.error().message();
  const auto items = doc->root().dictionary_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].second.kind(), Kind::Data);
  EXPECT_EQ(items[1].first, "text");
  EXPECT_EQ(items[1].second.string(), "caf\xc3\xa9");
}

TEST(Plist, NestingPastTwoHundredLevelsIsRefusedInBothForms) {
  const std::string refused = "property list nested more than 200 levels deep";
  for (const bool binary : {true, false}) {
    const auto text = [&](std::uint32_t levels) { return binary ? nested_binary(levels) : nested_xml(levels); };
    auto doc = Document::parse(text(200));
    ASSERT_TRUE(doc) << binary << " " << doc.error().message();
    Node node = doc->root();
    for (int i = 0; i < 200; ++i) node = node.array_items().at(0);
    EXPECT_EQ(node.integer_text(), "7");
    // Far deeper than any stack holds when libplist reads, copies and frees recursively.
    for (const std::uint32_t levels : {201u, 100'000u}) {
      doc = Document::parse(text(levels));
      ASSERT_FALSE(doc) << binary << " " << levels;
      EXPECT_EQ(doc.error().message(), refused);
    }
  }
  // Nesting counts arrays and dictionaries alike.
  std::string mixed = "<plist>";
  for (int i = 0; i < 101; ++i) mixed += "<array><dict><key>k</key>";
  mixed += "<true/>";
  for (int i = 0; i < 101; ++i) mixed += "</dict></array>";
  mixed += "</plist>";
  auto doc = Document::parse(mixed);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), refused);
}

TEST(Plist, BinaryListsThatReferToThemselvesOrUnfoldWithoutBoundAreRefused) {
  // An array inside itself, directly and through a dictionary.
  for (const std::string& bytes :
       {bplist::document({bplist::array({0})}),
        bplist::document({bplist::array({1}), bplist::dict({2}, {0}), bplist::ascii("k")})}) {
    auto doc = Document::parse(bytes);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "property list nested more than 200 levels deep");
  }
  // Each array holds the next one twice: 40 objects unfold into 2^40 values.
  const auto doubling = [](std::uint32_t levels) {
    std::vector<std::string> objects;
    for (std::uint32_t i = 0; i < levels; ++i) objects.push_back(bplist::array({i + 1, i + 1}));
    objects.push_back(bplist::integer(1));
    return bplist::document(objects);
  };
  auto doc = Document::parse(doubling(40));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "property list unfolds into more than 1000000 values");
  // Sharing within bounds reads: 2^11 - 1 arrays and 2^10 integers.
  doc = Document::parse(doubling(10));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->root().array_items().at(1).array_items().at(0).kind(), Kind::Array);
  // A shared subtree reached again deeper down still counts its whole depth.
  // Object 150 starts a chain of 100 arrays, reached first at depth 2, then
  // at the end of a chain of 149 arrays.
  std::vector<std::string> objects{bplist::array({150, 1})};
  for (std::uint32_t i = 1; i < 250; ++i) objects.push_back(bplist::array({i + 1}));
  objects.push_back(bplist::integer(1));
  doc = Document::parse(bplist::document(objects));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "property list nested more than 200 levels deep");
}

TEST(Plist, BrokenBinaryStructureIsNotAPropertyList) {
  const std::string good = bplist::document({bplist::array({1}), bplist::integer(1)});
  ASSERT_TRUE(Document::parse(good));
  const auto with = [&](std::size_t at, char byte) {
    std::string bytes = good;
    bytes[at] = byte;
    return bytes;
  };
  const std::size_t trailer = good.size() - 32;
  const std::string cases[] = {
      with(trailer + 6, 0),              // offsets of no width
      with(trailer + 7, 9),              // references wider than 8 bytes
      with(trailer + 15, 9),             // more objects than the offset table holds
      with(trailer + 23, 2),             // top object past the end
      with(trailer - 1, 0x7F),           // an offset pointing into the offset table
      with(8 + 4, 2),                    // the array refers to an object that does not exist
      with(8, static_cast<char>(0xAF)),  // a count that should follow is missing
      good.substr(0, 39),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto doc = Document::parse(cases[i]);
    ASSERT_FALSE(doc) << i;
    EXPECT_EQ(doc.error().message(), "not a property list") << i;
  }
}

}  // namespace
}  // namespace ravlin::system::plist
