// What stands at an image's name before a run stores that image there, and
// what the run must leave behind: a plain file, links to a file, to nothing
// and to a folder outside the download folder, a hard link whose other name
// is outside it, and a name too long for the file system. The whole-program
// runs on Linux and under Wine share the table; only the system's words for
// the two names no file can take differ.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_web.h"

namespace imgcollect::test {

// The system's reasons for the two names where no file can be made.
struct RefusalReasons {
  std::string link_to_folder;  // Linux: "Is a directory"
  std::string name_too_long;   // Linux: "File name too long"
};

class ImageNameTable {
 public:
  // Fills `work`, the working folder of a run with download_folder "images"
  // and search_query "red cat": the query folder images/red_cat with what
  // stands at each image's name, and beside "images" what the links there
  // lead to. Scripts one image per link on `server`.
  ImageNameTable(const std::filesystem::path& work, FakeWeb& server);

  // The links of the result page, in order.
  const std::vector<std::string>& links() const { return links_; }

  // The report lines of the links (after the "Requesting:" line).
  std::string ExpectedLines(const RefusalReasons& reasons) const;

  // Checks what the run left: each stored image whole under its name, the
  // refused names as they were with nothing created for them, everything
  // outside the download folder unchanged, and one request per link (a name
  // no file can take is refused at once, without a second attempt).
  void ExpectAfterRun(const FakeWeb& server) const;

 private:
  enum class Standing { kPlainFile, kLinkToFile, kDanglingLink, kHardLink, kLinkToFolder, kTooLong, kNothing };
  struct Row {
    Standing standing;
    std::string path;  // on the image server
    std::string name;  // of the image file
    std::string body;
  };

  std::filesystem::path work_;
  std::vector<Row> rows_;
  std::vector<std::string> links_;
};

}  // namespace imgcollect::test
