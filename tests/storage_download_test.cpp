// The download of one image: attempts, report lines, pauses and the files on
// disk, against scripted servers on loopback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "storage.h"
#include "support/fake_web.h"
#include "support/http_raw.h"
#include "support/process.h"
#include "web.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::FakeWeb;
using test::RefusedPort;
using test::Reply;

// Every byte value, and more than one copy buffer's worth.
std::string ImageBytes(std::size_t size, char seed) {
  // The step of 7 shares no factor with 256, so the pattern runs through 256 different values
  // before it repeats. With seed 1 it starts 1, 8, 15, and index 37 wraps round to 4. Bodies made
  // with different seeds differ at each index, which shows up bytes left over from another body.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed) % 256);
  return bytes;
}

// GoogleTest builds a new fixture for each test and each parameter, so the folder, the server, the
// report text and the recorded pauses start fresh. A test scripts the server, calls Download once
// or more, then compares the report text, the pauses and the folder's file names.
class DownloadImageTest : public ::testing::Test {
 protected:
  // The options hold a pointer to out_ and a callback that captures this, so both stay valid only
  // as long as the fixture does. The replaced sleep records the pause and returns at once, which
  // keeps the retry tests fast and lets them count the pauses.
  DownloadImageTest() {
    options_.out = &out_;
    options_.time_limit = milliseconds(5000);  // only a guard against hangs
    options_.sleep = [this](milliseconds pause) { pauses_.push_back(pause); };
  }

  // folder_ and options_ are read at the time of the call, so a test may change them beforehand. A
  // true result does not mean that a file was stored: skipped and given-up images also return
  // success, and only the report lines tell them apart.
  Result<void> Download(const std::string& link, std::int64_t counter = 0) {
    return DownloadImage(client_, link, folder_, counter, options_);
  }
  // Built on dir_ and not on folder_, so it still points into the temporary folder when a test
  // sends the download elsewhere.
  fs::path ImageFile(const std::string& name) const { return dir_.path() / name; }

  // Members are initialised in the order of declaration: dir_ has to come before folder_, whose
  // initial value is read from it.
  test::TempDir dir_;
  std::string folder_ = dir_.path().string();
  FakeWeb web_;
  WebClient client_{web::ProxyEnvironment{}};
  std::string output_;
  // Lines are appended as they come, with their line ends, so the tests can compare the whole
  // report as one string, including the order of its lines.
  ReportWriter out_{[this](std::string_view line) { output_ += line; }, ""};
  std::vector<milliseconds> pauses_;
  DownloadOptions options_;
};

const milliseconds kPause = kRetryPause;

TEST_F(DownloadImageTest, StoresTheBodyAtTheFirstAttempt) {
  // Three full copy buffers and a last one of 123 bytes, so the copy has to loop and to end on a
  // partly filled buffer.
  const std::string body = ImageBytes(3 * kCopyBufferSize + 123, 1);
  web_.Script("/images/cat.jpg", {Reply::Ok(body)});
  // The query belongs to the link in the report line but not to the file name: counter 7 and the
  // last path segment give "7-cat.jpg". The script is keyed by the path alone.
  const std::string link = web_.Url("/images/cat.jpg?width=800");

  ASSERT_TRUE(Download(link, 7));
  EXPECT_EQ(output_, "✅ Downloaded: " + link + "\n");
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(test::ReadFile(ImageFile("7-cat.jpg")), body);
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"7-cat.jpg"});
  EXPECT_EQ(web_.Count("/images/cat.jpg"), 1);
}

TEST_F(DownloadImageTest, EmptyBodyGivesAnEmptyFile) {
  web_.Script("/empty.png", {Reply::Ok("")});
  ASSERT_TRUE(Download(web_.Url("/empty.png")));
  EXPECT_EQ(output_, "✅ Downloaded: " + web_.Url("/empty.png") + "\n");
  // An assertion that ends the test, because fs::file_size throws when the file does not exist.
  ASSERT_TRUE(fs::exists(ImageFile("0-empty.png")));
  EXPECT_EQ(fs::file_size(ImageFile("0-empty.png")), 0u);
}

TEST_F(DownloadImageTest, ReplacesAFileOfAnEarlierRun) {
  // The old text is longer than the new body, so writing over it without cutting it off would
  // leave a visible tail.
  dir_.Write("0-cat.jpg", "old content that is longer than the new one");
  web_.Script("/cat.jpg", {Reply::Ok("new")});
  ASSERT_TRUE(Download(web_.Url("/cat.jpg")));
  EXPECT_EQ(test::ReadFile(ImageFile("0-cat.jpg")), "new");
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"0-cat.jpg"});
}

TEST_F(DownloadImageTest, RedirectsAreFollowedAndTheLinkIsShownAsPassed) {
  // The file name comes from the link passed in, so the image is stored as "0-moved.jpg" although
  // the bytes come from final.gif.
  web_.Script("/moved.jpg", {Reply::Redirect(web_.Url("/real/final.gif"))});
  web_.Script("/real/final.gif", {Reply::Ok("GIF89a")});
  const std::string link = web_.Url("/moved.jpg");
  ASSERT_TRUE(Download(link));
  EXPECT_EQ(output_, "✅ Downloaded: " + link + "\n");
  EXPECT_EQ(test::ReadFile(ImageFile("0-moved.jpg")), "GIF89a");
}

// Only the image file itself may refuse a name: one the file system takes
// (255 bytes) is stored, whatever the temporary file is called; one byte more
// fails the open of the image file, and nothing is left behind.
TEST_F(DownloadImageTest, ImageNamesUpToTheFileSystemLimitAreStored) {
  const std::string longest = std::string(249, 'n') + ".jpg";  // "0-" + this: 255 bytes
  web_.Script("/" + longest, {Reply::Ok("whole image")});
  const std::string link = web_.Url("/" + longest);

  ASSERT_TRUE(Download(link)) << output_;
  EXPECT_EQ(output_, "✅ Downloaded: " + link + "\n");
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"0-" + longest});
  EXPECT_EQ(test::ReadFile(ImageFile("0-" + longest)), "whole image");

  // One more letter gives 254 bytes, and with "1-" in front the name has 256. The counter changes
  // from 0 to 1 but keeps one digit, so the prefix stays two bytes long.
  const std::string too_long = "n" + longest;
  web_.Script("/" + too_long, {Reply::Ok("whole image")});
  // The expected path is built with the same arguments that Download passes on, since the error
  // text has to name the final image path and not a temporary one.
  const std::string path = ImageFilePath(web_.Url("/" + too_long), folder_, 1);
  Result<void> refused = Download(web_.Url("/" + too_long), 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, "failed to create file: " + path + ", error: open " + path +
                                             ": " + std::strerror(ENAMETOOLONG));
  // The image of the first half is still the only entry, so the refused download left no temporary
  // file.
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"0-" + longest});
}

// Temporary files are created only where nothing has their name yet: a
// leftover of an earlier run in the way is passed over and stays as it was.
TEST_F(DownloadImageTest, LeftoverTemporaryFileIsPassedOver) {
  // The number is written as eight hexadecimal digits with leading zeros, so the value 0x2a leads
  // to exactly this name.
  const std::string leftover = ".imgcollect-0000002a.part";
  dir_.Write(leftover, "left by an earlier run");
  // The first two values hit the leftover and the third is free, so the copy has to ask three
  // times within one attempt.
  std::vector<std::uint32_t> names = {0x2a, 0x2a, 0xbeef};
  // Each call uses up one value. The list must hold at least as many values as the download asks
  // for, because front() on an empty vector is undefined.
  options_.temporary_names = [&] {
    const std::uint32_t next = names.front();
    names.erase(names.begin());
    return next;
  };
  web_.Script("/g.jpg", {Reply::Ok("image")});
  const std::string link = web_.Url("/g.jpg");

  ASSERT_TRUE(Download(link));
  EXPECT_EQ(output_, "✅ Downloaded: " + link + "\n");
  // An empty list proves that both collisions were tried and that the third value was taken.
  EXPECT_TRUE(names.empty());
  // The names are compared in sorted order, and '.' sorts before '0', so the leftover comes first.
  EXPECT_EQ(test::FileNames(dir_.path()), (std::vector<std::string>{leftover, "0-g.jpg"}));
  EXPECT_EQ(test::ReadFile(ImageFile("0-g.jpg")), "image");
  EXPECT_EQ(test::ReadFile(ImageFile(leftover)), "left by an earlier run");
}

// When no name can be had, the copy fails like any other: the attempts are
// retried and given up, and the files in the folder stay as they were.
TEST_F(DownloadImageTest, NoFreeTemporaryNameFailsTheCopy) {
  const std::string leftover = ".imgcollect-00000007.part";
  dir_.Write(leftover, "in the way");
  dir_.Write("0-h.jpg", "earlier image");
  int names_tried = 0;
  // The same value comes back each time, so no try can find a free name. The counter is captured
  // by reference to be checked at the end.
  options_.temporary_names = [&names_tried] {
    ++names_tried;
    return std::uint32_t{7};
  };
  // A single scripted reply serves all three attempts; the request succeeds each time and only the
  // copy fails.
  web_.Script("/h.jpg", {Reply::Ok("image")});
  const std::string link = web_.Url("/h.jpg");

  ASSERT_TRUE(Download(link));
  EXPECT_EQ(output_, "⚠️ Download failed, retrying (1/3): " + link + "\n" +
                         "⚠️ Download failed, retrying (2/3): " + link + "\n" +
                         "⚠️ Download failed, retrying (3/3): " + link + "\n" +
                         "❌ Skipped after 3 failed attempts: " + link + "\n");
  EXPECT_EQ(test::FileNames(dir_.path()), (std::vector<std::string>{leftover, "0-h.jpg"}));
  EXPECT_EQ(test::ReadFile(ImageFile(leftover)), "in the way");
  EXPECT_EQ(test::ReadFile(ImageFile("0-h.jpg")), "earlier image");
  // The limit on names applies to each attempt anew, so the total is the product of both
  // constants.
  EXPECT_EQ(names_tried, kDownloadAttempts * kTemporaryNameTries);
}

// A replaced image keeps its permission bits; a new one gets 0666 less the
// umask. One process, one image after another, as in a run.
TEST_F(DownloadImageTest, ReplacedImageKeepsItsPermissionsAndANewOneFollowsTheUmask) {
  // The umask belongs to the whole process, so the old value is kept here and put back after the
  // loop for the tests that follow.
  const mode_t saved_umask = ::umask(022);
  // The umasks are chosen so that a kept mode differs from a newly made one. For group.jpg, 0666
  // less 077 would be 0600, but 0640 is wanted; for open.jpg, 0666 less 022 would be 0644, but
  // 0666 is wanted. For new.jpg, 0666 less 027 gives 0640.
  const struct {
    const char* name;
    std::optional<fs::perms> earlier;  // nullopt: no file of that name before
    mode_t umask;
    fs::perms want;
  } cases[] = {
      {"private.jpg", fs::perms(0600), 022, fs::perms(0600)},
      {"group.jpg", fs::perms(0640), 077, fs::perms(0640)},
      {"open.jpg", fs::perms(0666), 022, fs::perms(0666)},
      {"new.jpg", std::nullopt, 027, fs::perms(0640)},
      {"other.jpg", std::nullopt, 022, fs::perms(0644)},
  };
  std::int64_t counter = 0;
  for (const auto& c : cases) {
    const std::string name = std::to_string(counter) + "-" + c.name;
    if (c.earlier) {
      dir_.Write(name, "an image of an earlier run, longer than the new one");
      // Set explicitly after writing, because the mode given at creation is cut by the umask,
      // while this call is not.
      fs::permissions(ImageFile(name), *c.earlier);
    }
    ::umask(c.umask);
    web_.Script(std::string("/") + c.name, {Reply::Ok(std::string("new ") + c.name)});
    ASSERT_TRUE(Download(web_.Url(std::string("/") + c.name), counter));
    EXPECT_EQ(test::ReadFile(ImageFile(name)), std::string("new ") + c.name);
    EXPECT_EQ(fs::status(ImageFile(name)).permissions(), c.want) << name;
    ++counter;
  }
  ::umask(saved_umask);
  // One file for each case, so no temporary file has stayed behind.
  EXPECT_EQ(test::FileNames(dir_.path()).size(), std::size(cases));
}

// While the body arrives, the image's name is not there, or holds the
// earlier image whole: the body is in the one temporary file.
class WhileTheBodyArrives : public DownloadImageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WhileTheBodyArrives, TheImageNameIsNotCreatedBeforeTheBodyIsWhole) {
  const bool earlier_file = GetParam();
  if (earlier_file) dir_.Write("0-slow.jpg", "earlier image");
  const std::string body = ImageBytes(3 * kCopyBufferSize, 5);
  // The server's handler fills seen and image_then before it sends the second half. The download
  // cannot succeed without that half, so both are settled when the checks below read them.
  std::vector<std::string> seen;  // the folder's names in the middle of the body
  std::string image_then;
  // The head announces the full length, so after the first half the client knows that more is to
  // come and keeps the copy open while the folder is looked at.
  test::RawHttpServer server([&](const test::RawRequest&, test::RawConnection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
    c.Send(body.substr(0, body.size() / 2));
    // The client has taken the first half once a temporary file holds it.
    for (int i = 0; i < 500 && seen.empty(); ++i) {
      for (const std::string& name : test::FileNames(dir_.path())) {
        // Half the body is one and a half copy buffers. The size can only get there if the copy
        // writes what it has read without waiting for a full buffer.
        if (name.ends_with(".part") && fs::file_size(ImageFile(name)) >= body.size() / 2) {
          seen = test::FileNames(dir_.path());
          if (earlier_file) image_then = test::ReadFile(ImageFile("0-slow.jpg"));
        }
      }
      // 500 rounds of 10 ms bound the wait at about 5 seconds. If no temporary file gets that far,
      // seen stays empty and the size check after the download fails instead of hanging.
      c.Wait(milliseconds(10));
    }
    c.Send(body.substr(body.size() / 2));
  });
  const std::string link = server.Url("/slow.jpg");

  ASSERT_TRUE(Download(link));
  EXPECT_EQ(output_, "✅ Downloaded: " + link + "\n");
  // This has to end the test on a mismatch, since front() and back() below need a filled vector.
  // Two names are the temporary file and the earlier image; one is the temporary file alone.
  ASSERT_EQ(seen.size(), earlier_file ? 2u : 1u) << testing::PrintToString(seen);
  EXPECT_TRUE(seen.front().starts_with(".imgcollect-")) << seen.front();  // sorted: '.' first
  if (earlier_file) {
    EXPECT_EQ(seen.back(), "0-slow.jpg");
    EXPECT_EQ(image_then, "earlier image");
  }
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"0-slow.jpg"});
  EXPECT_EQ(test::ReadFile(ImageFile("0-slow.jpg")), body);
}

INSTANTIATE_TEST_SUITE_P(EarlierFile, WhileTheBodyArrives, ::testing::Bool());

// A folder that takes no new file: the image file cannot be created, whether
// or not its name is free, and the error names the image file (checked as an
// ordinary user: root may write anything).
TEST_F(DownloadImageTest, FolderThatTakesNoNewFileFailsTheCreate) {
  web_.Script("/g.jpg", {Reply::Ok("body")});
  // The file itself is made writable for everyone, so a failure with counter 1 can only come from
  // the folder.
  dir_.Write("1-g.jpg", "earlier");
  fs::permissions(ImageFile("1-g.jpg"), fs::perms(0666));
  // Without write permission on the folder no entry can be created or renamed in it, though
  // existing files can still be opened.
  fs::permissions(dir_.path(), fs::perms(0555));
  const std::string free_path = ImageFilePath(web_.Url("/g.jpg"), folder_, 0);
  const std::string taken_path = ImageFilePath(web_.Url("/g.jpg"), folder_, 1);
  // The change of user cannot be undone, so it happens in a child process. Failed expectations
  // there would not reach this process, so the child reports through its exit code.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    // The child leaves with _exit so that it runs no destructors or exit handlers on its copy of
    // the fixture.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    // Counter 0 has a free name and counter 1 a taken one. A wrong result exits with 3 or 4
    // accordingly, and 5 means that a line or a pause was recorded.
    for (const auto& [counter, path] : {std::pair{0, free_path}, std::pair{1, taken_path}}) {
      Result<void> result = Download(web_.Url("/g.jpg"), counter);
      if (result || result.error().description != "failed to create file: " + path + ", error: open " + path +
                                                      ": " + std::strerror(EACCES)) {
        ::_exit(3 + counter);
      }
    }
    ::_exit(output_.empty() && pauses_.empty() ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Write permission has to come back before the folder's entries can be removed.
  fs::permissions(dir_.path(), fs::perms(0700));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The server's threads stay in this process, as fork copies only the calling thread, so the
  // child's two requests are counted here.
  EXPECT_EQ(web_.Count("/g.jpg"), 2);
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"1-g.jpg"});
  EXPECT_EQ(test::ReadFile(ImageFile("1-g.jpg")), "earlier");
}

// Any status but 200 gives the image up at once: one line, no file, no pause,
// and a file of the same name from before stays as it was.
class StatusOtherThan200 : public DownloadImageTest, public ::testing::WithParamInterface<int> {};

TEST_P(StatusOtherThan200, SkipsWithoutFileOrPause) {
  const int status = GetParam();
  dir_.Write("3-pic.jpg", "earlier");
  web_.Script("/pic.jpg", {Reply::Status(status, "a body that is not stored")});
  const std::string link = web_.Url("/pic.jpg");

  // Skipping an image counts as success for the caller, so a run can go on to its next image.
  ASSERT_TRUE(Download(link, 3));
  EXPECT_EQ(output_, "⚠️ Skipping " + link + ", Status: " + std::to_string(status) + "\n");
  EXPECT_TRUE(pauses_.empty());
  EXPECT_EQ(web_.Count("/pic.jpg"), 1);
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"3-pic.jpg"});
  EXPECT_EQ(test::ReadFile(ImageFile("3-pic.jpg")), "earlier");
}

// 204 and 206 are here because they are success codes too: only 200 itself leads to a stored file.
INSTANTIATE_TEST_SUITE_P(Statuses, StatusOtherThan200, ::testing::Values(404, 204, 206, 500, 403));

TEST_F(DownloadImageTest, SendingFailsThenTheSecondAttemptStores) {
  RefusedPort refused;
  // Replies are used in order, one per request to this path. The first sends the client on to a
  // port that refuses the connection, so the attempt fails although the server answered.
  web_.Script("/a.jpg", {Reply::Redirect(refused.Url("/gone")), Reply::Ok("second")});
  const std::string link = web_.Url("/a.jpg");

  ASSERT_TRUE(Download(link));
  // The error names the address that failed, not the link passed in. Only the start of the line is
  // compared, as the reason after it comes from the system; rfind with position 0 tests for a
  // prefix.
  const std::string attempt_line =
      "⚠️ Attempt 1 failed for " + link + ": Get \"" + refused.Url("/gone") + "\": ";
  ASSERT_EQ(output_.rfind(attempt_line, 0), 0u) << output_;
  EXPECT_EQ(output_.substr(output_.find('\n') + 1), "✅ Downloaded: " + link + "\n");
  EXPECT_EQ(pauses_, std::vector<milliseconds>{kPause});
  EXPECT_EQ(test::ReadFile(ImageFile("0-a.jpg")), "second");
}

TEST_F(DownloadImageTest, SendingFailsThenTheCopyFailsThenTheThirdAttemptStores) {
  RefusedPort refused;
  const std::string third = ImageBytes(kCopyBufferSize + 1, 3);
  // The three replies make one attempt each: refused, broken off, whole. The broken copy gets
  // kCopyBufferSize + 10 bytes and the final image has kCopyBufferSize + 1, so reused partial
  // content would show as 9 extra bytes.
  web_.Script("/b.jpg", {Reply::Redirect(refused.Url("/")),
                         Reply::BreaksOff(ImageBytes(2 * kCopyBufferSize, 2), kCopyBufferSize + 10),
                         Reply::Ok(third)});
  const std::string link = web_.Url("/b.jpg");

  ASSERT_TRUE(Download(link));
  const std::size_t first_end = output_.find('\n') + 1;
  EXPECT_EQ(output_.rfind("⚠️ Attempt 1 failed for " + link + ": ", 0), 0u) << output_;
  // Both kinds of failure share one count: the failed sending was attempt 1, so the failed copy
  // reports 2/3.
  EXPECT_EQ(output_.substr(first_end), "⚠️ Download failed, retrying (2/3): " + link + "\n" +
                                           "✅ Downloaded: " + link + "\n");
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{kPause, kPause}));
  EXPECT_EQ(test::ReadFile(ImageFile("0-b.jpg")), third);
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"0-b.jpg"});
}

// Three failed copies: three lines with a pause after each, the final line,
// success, and nothing partial left on disk; a file from before is untouched.
class ThreeFailedCopies : public DownloadImageTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreeFailedCopies, LeaveNoPartialFileAndAnEarlierFileUntouched) {
  const bool earlier_file = GetParam();
  if (earlier_file) dir_.Write("5-c.jpg", "earlier image");
  // Half of the announced 100000 bytes arrive before the connection ends, and the same reply
  // answers each of the three requests.
  web_.Script("/c.jpg", {Reply::BreaksOff(ImageBytes(100000, 4), 50000)});
  const std::string link = web_.Url("/c.jpg");

  ASSERT_TRUE(Download(link, 5));
  EXPECT_EQ(output_, "⚠️ Download failed, retrying (1/3): " + link + "\n" +
                         "⚠️ Download failed, retrying (2/3): " + link + "\n" +
                         "⚠️ Download failed, retrying (3/3): " + link + "\n" +
                         "❌ Skipped after 3 failed attempts: " + link + "\n");
  // There is a pause after the third failure as well, before the final line is written.
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{kPause, kPause, kPause}));
  EXPECT_EQ(web_.Count("/c.jpg"), 3);
  if (earlier_file) {
    EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"5-c.jpg"});
    EXPECT_EQ(test::ReadFile(ImageFile("5-c.jpg")), "earlier image");
  } else {
    EXPECT_TRUE(test::FileNames(dir_.path()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(EarlierFile, ThreeFailedCopies, ::testing::Bool());

TEST_F(DownloadImageTest, BodyBreakingOffBeforeAnyByteLeavesNothing) {
  // The head with status 200 arrives, so the first attempt counts as a failed copy and is retried.
  // The 404 then ends the download at once, without a second pause.
  web_.Script("/d.jpg", {Reply::BreaksOff("whole body", 0), Reply::Status(404)});
  const std::string link = web_.Url("/d.jpg");
  ASSERT_TRUE(Download(link));
  EXPECT_EQ(output_, "⚠️ Download failed, retrying (1/3): " + link + "\n" + "⚠️ Skipping " +
                         link + ", Status: 404\n");
  EXPECT_EQ(pauses_, std::vector<milliseconds>{kPause});
  EXPECT_TRUE(test::FileNames(dir_.path()).empty());
}

// Links that never get a response: three attempt lines, three pauses, the
// final line, success, no file.
class NoResponse : public DownloadImageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoResponse, GivesUpAfterThreeAttempts) {
  RefusedPort refused;
  const std::string kind = GetParam();
  // The word "refused" only stands for a link whose port is known at run time; the other
  // parameters are used as links unchanged.
  const std::string link = kind == "refused" ? refused.Url("/x.jpg") : kind;

  ASSERT_TRUE(Download(link));
  std::vector<std::string> lines;
  // Cuts the report at each line end. The condition also sets end, so the loop stops when no
  // further line end is found, and text without one would not be collected.
  for (std::size_t pos = 0, end; (end = output_.find('\n', pos)) != std::string::npos;
       pos = end + 1) {
    lines.push_back(output_.substr(pos, end - pos));
  }
  // The checks below index up to lines[3], so a different count has to end the test here.
  ASSERT_EQ(lines.size(), 4u) << output_;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(lines[n - 1].rfind(
                  "⚠️ Attempt " + std::to_string(n) + " failed for " + link + ": Get ", 0),
              0u)
        << lines[n - 1];
  }
  EXPECT_EQ(lines[3], "❌ Skipped after 3 failed attempts: " + link);
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{kPause, kPause, kPause}));
  EXPECT_TRUE(test::FileNames(dir_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Links, NoResponse,
                         ::testing::Values("refused", "ftp://127.0.0.1/x.jpg", "",
                                           "no-scheme/x.jpg"));

TEST_F(DownloadImageTest, LinkThatCannotBeFormedIsReturnedUnchanged) {
  const std::string link = web_.Url("/a\x01.jpg");
  // A direct request supplies the expected error text, so the test does not repeat its wording.
  // Checking its kind makes sure the link fails for its form and not for the network.
  Result<Response> direct = WebGet(client_, link, milliseconds(1000));
  ASSERT_FALSE(direct);
  ASSERT_EQ(direct.error().kind, ErrorKind::kInvalidAddress);

  Result<void> result = Download(link);
  ASSERT_FALSE(result);
  // A link that cannot be formed would fail the same way each time, so its error is returned at
  // once instead of being retried like a failed connection.
  EXPECT_EQ(result.error().description, direct.error().description);
  EXPECT_EQ(output_, "");
  EXPECT_TRUE(pauses_.empty());
  // Covers both the direct request and the download: neither reached the server.
  EXPECT_TRUE(web_.requests().empty());
}

// The image file cannot be created: the error at the first status 200, no
// line, no pause, no further attempt, and nothing left behind.
TEST_F(DownloadImageTest, FolderOfTheImageNameFailsTheCreate) {
  // A folder already has the image's name, so opening that path for writing fails with EISDIR.
  fs::create_directory(ImageFile("0-e.jpg"));
  web_.Script("/e.jpg", {Reply::Ok("body")});
  const std::string path = ImageFilePath(web_.Url("/e.jpg"), folder_, 0);

  Result<void> result = Download(web_.Url("/e.jpg"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, "failed to create file: " + path + ", error: open " + path +
                                            ": " + std::strerror(EISDIR));
  EXPECT_EQ(output_, "");
  EXPECT_TRUE(pauses_.empty());
  // One request is still made, because the file is opened only after a status 200 has arrived.
  EXPECT_EQ(web_.Count("/e.jpg"), 1);
  EXPECT_EQ(test::FileNames(dir_.path()), std::vector<std::string>{"0-e.jpg"});
  EXPECT_TRUE(fs::is_directory(ImageFile("0-e.jpg")));
}

TEST_F(DownloadImageTest, MissingQueryFolderFailsTheCreate) {
  web_.Script("/f.jpg", {Reply::Ok("body")});
  // Changed before the path is built and before the download, so both use the folder that does not
  // exist. The download does not create it, as the empty listing at the end shows.
  folder_ = (dir_.path() / "missing").string();
  const std::string path = ImageFilePath(web_.Url("/f.jpg"), folder_, 2);

  Result<void> result = Download(web_.Url("/f.jpg"), 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().description, "failed to create file: " + path + ", error: open " + path +
                                            ": " + std::strerror(ENOENT));
  EXPECT_EQ(output_, "");
  EXPECT_EQ(web_.Count("/f.jpg"), 1);
  EXPECT_TRUE(test::FileNames(dir_.path()).empty());
}

}  // namespace
}  // namespace imgcollect
