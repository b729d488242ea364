#include "history/get_history.hpp"

#include <gtest/gtest.h>

namespace ravlin::history::get_history {
namespace {

using shared_types::HistoryItem;
using Origins = std::vector<std::optional<std::string>>;

HistoryItem item(const std::string& hash, const std::string& message, std::uint64_t files = 0) {
  HistoryItem out;
  out.hash = hash;
  out.message = message;
  out.file_count = files;
  return out;
}

TEST(RestoreHistory, ChainOfRestoresResolvesToThePlainCommit) {
  // Newest first: R restored R2, which restored C.
  HistoryItem c = item("cccccccc1111", "add vim", 2);
  c.unsummarized_hashes = {"h1"};
  c.raw_changes.resize(2);
  c.raw_changes[0].filename = "a.nix";
  c.change_map = shared_types::SemanticChangeMap{};
  c.change_map->unsummarized_hashes = {"h1"};
  std::vector<HistoryItem> items = {item("rrrrrrrr0000", "Restore"),
                                    item("xxxxxxxx", "x"),
                                    item("r2r2r2r2r2", "Restore 2"),
                                    item("yyyyyyyy", "y"),
                                    c,
                                    item("zzzzzzzz", "z")};
  const Origins origins = {"r2r2r2r2r2", std::nullopt, "cccccccc1111", std::nullopt, std::nullopt, std::nullopt};

  populate_restore_history_items(items, origins);

  for (const std::size_t k : {0u, 2u}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(items[k].message, "Restore commit cccccccc");
    EXPECT_EQ(items[k].origin_message, "add vim");
    EXPECT_EQ(items[k].origin_hash, "cccccccc1111");
    EXPECT_EQ(items[k].change_map, c.change_map);
    EXPECT_EQ(items[k].unsummarized_hashes, c.unsummarized_hashes);
    EXPECT_EQ(items[k].raw_changes, c.raw_changes);
    EXPECT_EQ(items[k].file_count, 2u);
    EXPECT_FALSE(items[k].is_orphaned_restore);
  }
  // Undone: what lies between each restore and its direct origin.
  std::vector<bool> undone;
  for (const auto& i : items) undone.push_back(i.is_undone);
  EXPECT_EQ(undone, (std::vector<bool>{false, true, false, true, false, false}));
  EXPECT_EQ(items[4], c);  // the origin itself is untouched
  EXPECT_EQ(items[5].message, "z");
}

TEST(RestoreHistory, OriginOffThePageIsAnOrphanedRestore) {
  std::vector<HistoryItem> items = {item("r", "Restore"), item("a", "a")};
  const Origins origins = {"0123456789abcdef", std::nullopt};
  populate_restore_history_items(items, origins);
  EXPECT_EQ(items[0].message, "Restore commit 01234567");
  EXPECT_EQ(items[0].origin_hash, "0123456789abcdef");
  EXPECT_EQ(items[0].origin_message, std::nullopt);
  EXPECT_TRUE(items[0].is_orphaned_restore);
  EXPECT_FALSE(items[1].is_undone);
}

TEST(RestoreHistory, RestoresNamingEachOtherAreBothOrphaned) {
  std::vector<HistoryItem> items = {item("aaaaaaaaaa", "A"), item("m", "middle"), item("bbbbbbbbbb", "B")};
  const Origins origins = {"bbbbbbbbbb", std::nullopt, "aaaaaaaaaa"};
  populate_restore_history_items(items, origins);
  EXPECT_EQ(items[0].message, "Restore commit bbbbbbbb");
  EXPECT_TRUE(items[0].is_orphaned_restore);
  EXPECT_EQ(items[2].message, "Restore commit aaaaaaaa");
  EXPECT_TRUE(items[2].is_orphaned_restore);
  EXPECT_EQ(items[2].origin_hash, "aaaaaaaaaa");
  // The direct origin of A lies below it, so "middle" was undone.
  EXPECT_TRUE(items[1].is_undone);
  EXPECT_FALSE(items[0].is_undone);
}

TEST(RestoreHistory, PlainPageIsLeftAsItIs) {
  std::vector<HistoryItem> items = {item("a", "a"), item("b", "b")};
  const auto before = items;
  populate_restore_history_items(items, Origins{std::nullopt, std::nullopt});
  EXPECT_EQ(items, before);
}

}  // namespace
}  // namespace ravlin::history::get_history
