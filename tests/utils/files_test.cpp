/*
 * Checks reading files into strings, using a temporary folder per test and, for a source without
 * end, /dev/zero. Reads that succeed are compared as text, and refusals by their message or by the
 * OsError payload they carry. The tests vary the kind of file asked for and the byte bound.
 */
#include "utils/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "testing/temp_dir.hpp"

namespace ravlin::utils {
namespace {

TEST(ReadFile, ReadsWholeFilesAndTellsWhyOneDoesNot) {
  testing::TempDir dir("ravlin-read-file");
  dir.write("a", "one\ntwo");
  EXPECT_EQ(read_file(dir / "a"), "one\ntwo");
  // The bound is inclusive: these 7 bytes pass a bound of 7, while 8 bytes are refused under the
  // same bound further down.
  EXPECT_EQ(read_file(dir / "a", FileKind::Regular, 7), "one\ntwo");
  // Absence counts as success here, with an empty optional inside; read_file gives an error for
  // the same path.
  const auto none = read_file_if_exists(dir / "missing");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);

  const auto missing = read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(system_error_text(missing.error(), dir / "missing"), "No such file or directory (os error 2)");
  const auto folder = read_file(dir.path());
  ASSERT_FALSE(folder);
  ASSERT_NE(folder.error().payload<OsError>(), nullptr);
  EXPECT_EQ(folder.error().payload<OsError>()->code, EISDIR);
}

TEST(ReadFile, ARegularFileOnlyReadNeverWaitsForAWriter) {
  testing::TempDir dir("ravlin-read-file");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // A blocking open of a FIFO for reading waits for a writer, and none comes here, so such an open
  // would hang the test instead of failing it.
  const auto pipe = read_file(dir / "pipe", FileKind::Regular);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message(), (dir / "pipe").string() + ": not a regular file");
  const auto folder = read_file_if_exists(dir.path(), FileKind::Regular);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), dir.path().string() + ": not a regular file");
}

TEST(ReadFile, TheBoundHoldsForFilesWithAndWithoutASize) {
  testing::TempDir dir("ravlin-read-file");
  dir.write("eight", "12345678");
  const auto large = read_file(dir / "eight", FileKind::Regular, 7);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), (dir / "eight").string() + ": larger than 7 bytes");
  // A device without end: the read stops once the bound is passed.
  const auto endless = read_file("/dev/zero", FileKind::Any, 100000);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "/dev/zero: larger than 100000 bytes");
}

}  // namespace
}  // namespace ravlin::utils
