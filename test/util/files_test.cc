/*
 * Exercises scratch folders and whole-file reads and writes on the real file system. The folder
 * cases keep a copied path beyond the object's life, so that they can look for the folder once its
 * owner has gone. The byte cases work inside such a folder.
 */
#include "test/util/files.h"

#include <gtest/gtest.h>

#include <optional>

namespace testutil {
namespace {

TEST(TempDirTest, OwnFolderRemovedWithItsContent) {
  std::filesystem::path kept;
  {
    TempDir dir("files-test");
    kept = dir.path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_EQ(kept.parent_path(), std::filesystem::temp_directory_path());
    EXPECT_TRUE(kept.filename().string().starts_with("files-test-"));
    std::filesystem::create_directories(dir.path() / "a" / "b");
    WriteFile(dir.path() / "a" / "b" / "c.txt", "x");
    TempDir other("files-test");
    EXPECT_NE(other.path(), dir.path());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDirTest, AMovedFolderIsRemovedOnceByItsNewOwner) {
  std::optional<TempDir> moved;
  std::filesystem::path path;
  {
    TempDir dir("files-test");
    path = dir.path();
    // Moved before the inner scope ends, so the destructor of the emptied `dir` runs first and
    // must leave the folder alone.
    moved.emplace(std::move(dir));
  }
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(moved->path(), path);
  moved.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(FilesTest, WholeFilesAsBytes) {
  TempDir dir("files-test");
  // The explicit length 6 keeps the bytes from the NUL on; taken from the literal alone, the
  // string would end after "\n".
  const std::string bytes("a\r\n\0b\xff", 6);
  WriteFile(dir.File("f"), bytes);
  EXPECT_EQ(ReadFile(dir.File("f")), bytes);
  WriteFile(dir.File("f"), "shorter");  // replaced, not appended
  EXPECT_EQ(ReadFile(dir.File("f")), "shorter");
  EXPECT_EQ(ReadFile(dir.File("missing")), "");
  EXPECT_THROW(WriteFile(dir.path() / "no" / "such" / "folder", "x"), std::runtime_error);
  EXPECT_THROW(TempDir("x", dir.path() / "missing"), std::runtime_error);
}

TEST(FilesTest, SourcePathFindsThisFile) {
  EXPECT_NE(ReadFile(SourcePath("test/util/files_test.cc")).find("SourcePathFindsThisFile"), std::string::npos);
}

}  // namespace
}  // namespace testutil
