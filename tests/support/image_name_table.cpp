/*
 * Prepares a download folder where something different, or nothing, stands at each image name,
 * then derives the report and the disk state expected of a run over it. The constructor lays out
 * files and links, scripts one reply per image and records a row for each; ExpectedLines and
 * ExpectAfterRun work from those same rows. rows_ and links_ grow together, so one index serves
 * both. The run under test belongs between construction and ExpectAfterRun.
 */
#include "support/image_name_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.h"

namespace imgcollect::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutsideFile = "outside.bin";
constexpr const char* kOutsideContent = "a file outside the download folder";
constexpr const char* kMissing = "missing.bin";
constexpr const char* kOtherName = "other-name.bin";
constexpr const char* kSharedContent = "content of both names of a hard link";
constexpr const char* kOutsideFolder = "outside-folder";
constexpr const char* kFolderFile = "kept.txt";
constexpr const char* kFolderContent = "inside a folder outside";

fs::path QueryFolder(const fs::path& work) { return work / "images" / "red_cat"; }

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// before a later step links to it or reads it.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

}  // namespace

// Needs a work folder that holds none of these entries yet: create_symlink and create_hard_link
// throw when the name is already taken.
ImageNameTable::ImageNameTable(const fs::path& work, FakeWeb& server) : work_(work) {
  struct Plan {
    Standing standing;
    std::string base;  // the last element of the link
  };
  // The counter goes up with each stored image only: a refused name keeps its number.
  const Plan plans[] = {
      {Standing::kPlainFile, "plain.jpg"},      {Standing::kLinkToFile, "link.jpg"},
      {Standing::kDanglingLink, "dangling.jpg"}, {Standing::kHardLink, "hard.jpg"},
      {Standing::kLinkToFolder, "folder.jpg"},  {Standing::kTooLong, std::string(250, 'm') + ".jpg"},
      {Standing::kNothing, "last.jpg"},
  };
  const fs::path folder = QueryFolder(work);
  fs::create_directories(folder);
  Write(work / kOutsideFile, kOutsideContent);
  // Must come before the loop, because a hard link can only be made to a file that exists.
  Write(work / kOtherName, kSharedContent);
  fs::create_directory(work / kOutsideFolder);
  Write(work / kOutsideFolder / kFolderFile, kFolderContent);

  int counter = 0;
  for (const Plan& plan : plans) {
    // The names come out as 0-plain.jpg, 1-link.jpg, 2-dangling.jpg and 3-hard.jpg, then the
    // prefix 4- three times: for folder.jpg, for the long name and for last.jpg. The long name has
    // 2 + 250 + 4 = 256 bytes, one more than the 255 common Linux file systems allow.
    Row row{plan.standing, "/n/" + plan.base, std::to_string(counter) + "-" + plan.base,
            "new image for " + plan.base.substr(0, 8)};
    const fs::path at = folder / row.name;
    switch (row.standing) {
      case Standing::kPlainFile:
        Write(at, "an earlier image");
        break;
      case Standing::kLinkToFile:
        // A relative target is resolved from the folder that holds the link, so two steps up from
        // images/red_cat reach the work folder.
        fs::create_symlink(fs::path("..") / ".." / kOutsideFile, at);
        break;
      case Standing::kDanglingLink:
        fs::create_symlink(fs::path("..") / ".." / kMissing, at);
        break;
      case Standing::kHardLink:
        fs::create_hard_link(work / kOtherName, at);
        break;
      case Standing::kLinkToFolder:
        fs::create_symlink(fs::path("..") / ".." / kOutsideFolder, at);
        break;
      case Standing::kTooLong:
      case Standing::kNothing:
        break;
    }
    if (row.standing != Standing::kLinkToFolder && row.standing != Standing::kTooLong) ++counter;
    server.Script(row.path, {Reply::Ok(row.body)});
    links_.push_back(server.Url(row.path));
    // Moved only now, since the calls above still read row.path and row.body.
    rows_.push_back(std::move(row));
  }
}

std::string ImageNameTable::ExpectedLines(const RefusalReasons& reasons) const {
  std::string lines;
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (row.standing == Standing::kLinkToFolder || row.standing == Standing::kTooLong) {
      // The report is expected with backslashes on every system, and the path appears in the line
      // twice.
      const std::string path = "images\\red_cat\\" + row.name;
      const std::string& reason =
          row.standing == Standing::kLinkToFolder ? reasons.link_to_folder : reasons.name_too_long;
      lines += "⚠️ Skipped Failed Image: " + links_[i] + ", Error: failed to create file: " + path +
               ", error: open " + path + ": " + reason + "\n";
    } else {
      lines += "✅ Downloaded: " + links_[i] + "\n";
    }
  }
  return lines;
}

void ImageNameTable::ExpectAfterRun(const FakeWeb& server) const {
  const fs::path folder = QueryFolder(work_);
  std::vector<std::string> names;
  for (const Row& row : rows_) {
    const fs::path at = folder / row.name;
    SCOPED_TRACE(row.path);
    EXPECT_EQ(server.Count(row.path), 1);
    switch (row.standing) {
      case Standing::kLinkToFolder:
        // The link is left as it was, and so is the folder it leads to.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
        EXPECT_EQ(fs::read_symlink(at), fs::path("..") / ".." / kOutsideFolder);
        names.push_back(row.name);
        break;
      case Standing::kTooLong:
        break;  // nothing is made under it or in its place
      default:
        // The name itself holds the new image, a plain file of its own.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        // For the hard link, a count of 1 shows that the name was replaced. Writing through it
        // would have kept the count at 2 and changed the outside file as well.
        EXPECT_EQ(fs::hard_link_count(at), 1u);
        EXPECT_EQ(ReadFile(at), row.body);
        names.push_back(row.name);
    }
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(FileNames(folder), names) << "no temporary file is left";

  // Outside the download folder, everything is as it was.
  EXPECT_EQ(ReadFile(work_ / kOutsideFile), kOutsideContent);
  // A write that followed the dangling link would have created this file. symlink_status also
  // notices a link put there, even a broken one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / kMissing)));
  EXPECT_EQ(ReadFile(work_ / kOtherName), kSharedContent);
  EXPECT_EQ(fs::hard_link_count(work_ / kOtherName), 1u);
  EXPECT_EQ(FileNames(work_ / kOutsideFolder), std::vector<std::string>{kFolderFile});
  EXPECT_EQ(ReadFile(work_ / kOutsideFolder / kFolderFile), kFolderContent);
}

}  // namespace imgcollect::test
