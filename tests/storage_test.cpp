// The download folder and the query folder, on a temporary directory.
#include "storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using test::WindowsForm;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Sets just the two fields these tests vary; the rest keep Config's defaults.
Config Folders(std::string download_folder, std::string search_query) {
  Config config;
  config.DownloadFolder = std::move(download_folder);
  config.SearchQuery = std::move(search_query);
  return config;
}

class PrepareFoldersTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  const std::string base_ = WindowsForm(temp_.path());
};

TEST_F(PrepareFoldersTest, FirstRunCreatesBothFoldersAndTheSecondUsesThem) {
  const Config config = Folders(base_ + "\\images", "red cat");
  EXPECT_EQ(PrepareFolders(config), base_ + "\\images\\red_cat");
  ASSERT_TRUE(fs::is_directory(temp_.path() / "images" / "red_cat"));

  // The marker file tells a reused folder from one made anew: deleting and recreating red_cat
  // would lose its text.
  temp_.Write("images/red_cat/0-cat.jpg", "kept");
  EXPECT_EQ(PrepareFolders(config), base_ + "\\images\\red_cat");
  EXPECT_EQ(test::ReadFile(temp_.path() / "images" / "red_cat" / "0-cat.jpg"), "kept");
  // Exactly one entry, "images", may lie directly in the temporary directory, so a stray "red_cat"
  // beside it would fail here.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator()), 1);
}

// base_ is the download folder here and exists already, so each case turns on the query's name
// alone. Two spaces give two underscores, while the tab and the two-byte no-break space (C2 A0)
// stay as they are.
TEST_F(PrepareFoldersTest, TurnsEverySpaceAndNothingElseIntoAnUnderscore) {
  const struct {
    std::string query, folder_name;
    bool refused_by_windows;  // the name holds a character Windows refuses in names
  } cases[] = {
      {"red  cat", "red__cat", false},
      {" tab\there ", "_tab\there_", true},
      {"no\xC2\xA0" "break", "no\xC2\xA0" "break", false},
      {"caf\xC3\xA9 au lait", "caf\xC3\xA9_au_lait", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrepareFolders(Folders(base_, c.query)), base_ + "\\" + c.folder_name);
    // The returned path is the same on every platform, but on Windows the name with tabs must not
    // appear on disk, so the expected value flips for that case.
    EXPECT_EQ(fs::is_directory(temp_.path() / test::FromUtf8(c.folder_name)),
              !(kWindows && c.refused_by_windows))
        << c.folder_name;
  }
}

TEST_F(PrepareFoldersTest, CreatesOneLevelOnlyAndNothingWhereAParentIsMissing) {
  // The download folder's parent is missing: neither folder is made.
  EXPECT_EQ(PrepareFolders(Folders(base_ + "\\a\\b", "cat")), base_ + "\\a\\b\\cat");
  // Looking for "a" covers both folders, since "a\b" could not exist without it.
  EXPECT_FALSE(fs::exists(temp_.path() / "a"));

  // A query with a separator nests: only its last level would be made, and
  // its parent is missing.
  EXPECT_EQ(PrepareFolders(Folders(base_ + "\\images", "cats/dogs")),
            base_ + "\\images\\cats\\dogs");
  // The download folder has an existing parent, so it is made even though the nested query folder
  // is not.
  EXPECT_TRUE(fs::is_directory(temp_.path() / "images"));
  EXPECT_FALSE(fs::exists(temp_.path() / "images" / "cats"));
}

TEST_F(PrepareFoldersTest, ADownloadFolderThatIsAFileMakesNothing) {
  temp_.Write("images", "not a folder");
  // A folder that cannot be made shows on disk only: the joined path comes back as usual.
  EXPECT_EQ(PrepareFolders(Folders(base_ + "\\images", "cat")), base_ + "\\images\\cat");
  EXPECT_TRUE(fs::is_regular_file(temp_.path() / "images"));
  EXPECT_EQ(test::ReadFile(temp_.path() / "images"), "not a folder");
}

TEST_F(PrepareFoldersTest, QueriesThatClimbOutOfTheDownloadFolder) {
  // The joined path is cleaned, so ".." cancels "images" and leaves base_, and "../x" lands beside
  // "images" instead of in it.
  EXPECT_EQ(PrepareFolders(Folders(base_ + "\\images", "..")), base_);
  EXPECT_EQ(PrepareFolders(Folders(base_ + "\\images", "../x")), base_ + "\\x");
  EXPECT_TRUE(fs::is_directory(temp_.path() / "x"));
}

// Runs a test body in `folder` as the working directory.
class WorkingDirectory {
 public:
  // previous_ is read in the initialiser list, before the body moves the process elsewhere.
  explicit WorkingDirectory(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST_F(PrepareFoldersTest, EmptyFolderSettingsUseTheWorkingDirectory) {
  // Ends with the test body, before the fixture destroys temp_, so the process has left the
  // directory by then.
  WorkingDirectory inside(temp_.path());
  EXPECT_EQ(PrepareFolders(Folders("", "red cat")), "red_cat");
  EXPECT_TRUE(fs::is_directory(temp_.path() / "red_cat"));

  EXPECT_EQ(PrepareFolders(Folders("images/", "")), "images");
  EXPECT_TRUE(fs::is_directory(temp_.path() / "images"));

  // Two empty settings give an empty path, not the "." that CleanPath gives for empty text.
  EXPECT_EQ(PrepareFolders(Folders("", "")), "");
}

}  // namespace
}  // namespace imgcollect
