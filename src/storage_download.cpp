// The download of one image, with up to three attempts.
//
// The body goes to a temporary file beside the image file and is moved over
// the image file only once all of it has arrived and been written. A failed
// copy removes the temporary file, so it leaves nothing behind and an image
// file from before stays as it was; so does an interruption (platform.h,
// RemovePendingFileOnInterruption). No name but the temporary file's is
// created before the body is whole.
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "platform/platform.h"
#include "storage.h"
#include "web.h"

namespace imgcollect {
namespace {

constexpr std::string_view kTemporaryPrefix = ".imgcollect-";
constexpr std::string_view kTemporarySuffix = ".part";
constexpr int kTemporaryDigits = 8;  // of a 32-bit number in hexadecimal

std::uint32_t RandomNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return static_cast<std::uint32_t>(engine());
}

// The temporary file numbered `number` in the folder of `image_path`. The
// image file name holds only letters, digits, '.', '-' and '_', so it is all
// that follows the last separator or drive colon of the path.
std::string TemporaryPath(std::string_view image_path, std::uint32_t number) {
  const std::size_t name = image_path.find_last_of("\\/:") + 1;  // npos + 1 is 0
  std::string path(image_path.substr(0, name));
  path += kTemporaryPrefix;
  common::AppendHex(path, number, kTemporaryDigits);
  path += kTemporarySuffix;
  return path;
}

Error CreateError(const std::string& image_path, const Error& open_failure) {
  return Error{"failed to create file: " + image_path + ", error: " + open_failure.description};
}

// Creates a new temporary file beside `image_path`, passing over names in
// use. Nothing when kTemporaryNameTries names were all in use. A folder that
// refuses a new file fails as the image file's own open would: the image file
// cannot be created there either.
Result<std::optional<platform::PendingFile>> CreateTemporaryFile(const std::string& image_path,
                                                                 const TemporaryNames& names) {
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    const std::string path = TemporaryPath(image_path, names ? names() : RandomNumber());
    Result<std::optional<platform::PendingFile>> created =
        platform::PendingFile::Create(path, image_path);
    if (!created || created.value()) return created;
  }
  return std::optional<platform::PendingFile>();
}

// Copies the rest of the body into `file`. False when a read or a write
// failed (the cause is not shown).
bool CopyBody(Response& response, platform::PendingFile& file, std::span<char> buffer) {
  for (;;) {
    Result<std::size_t> read = response.Read(buffer.data(), buffer.size());
    if (!read) return false;
    if (read.value() == 0) return true;
    if (!file.Write(buffer.data(), read.value())) return false;
  }
}

// Stores the body of a status 200 response at `image_path`. Fails only when
// the image file cannot be created; false when the copy failed.
//
// Nothing is created under the image's name before the whole body is there:
// what has the name is opened for writing and closed again (so that a path
// that cannot be written fails here, as a plain create would, on every
// system alike), and a free name is covered by creating the temporary file
// in the same folder. The body goes to the temporary file, which takes the
// image's name once complete by a rename (the name is replaced, never what a
// link there leads to) and keeps what a file it replaces had of its own
// (platform.h, PendingFile::MoveInto). The temporary file is the one new file
// of each image, and an interruption removes it.
Result<bool> StoreBody(Response& response, const std::string& image_path,
                       const TemporaryNames& names, std::span<char> buffer) {
  const Result<platform::WriteTarget> target = platform::CheckWritable(image_path);
  if (!target) return CreateError(image_path, target.error());
  Result<std::optional<platform::PendingFile>> temporary = CreateTemporaryFile(image_path, names);
  if (!temporary) return CreateError(image_path, temporary.error());
  std::optional<platform::PendingFile>& file = temporary.value();
  if (!file) return false;  // no free name: a failed copy
  if (!CopyBody(response, *file, buffer)) {
    file->Remove();
    return false;
  }
  return file->MoveInto(image_path, target.value()).ok();
}

enum class AttemptEnd {
  kDone,    // stored, or a status other than 200: no further attempt
  kFailed,  // sending or the copy failed: pause, then try again
};

// One attempt: the request, its report line and, for status 200, the copy.
Result<AttemptEnd> Attempt(WebClient& client, int number, std::string_view link,
                           const std::string& image_path, const DownloadOptions& options,
                           std::span<char> buffer) {
  const ReportWriter& out = *options.out;
  // The API key is hidden here too: a link that holds it (with characters
  // that quoting would escape) shows "***" in its descriptions, and a
  // redirect from it sends no Referer.
  Result<Response> fetched = WebGet(client, link, options.time_limit, options.hide);
  if (!fetched) {
    if (fetched.error().kind == ErrorKind::kInvalidAddress) return fetched.error();
    out.Line("⚠️ Attempt " + std::to_string(number) + " failed for " + std::string(link) +
             ": " + fetched.error().description);
    return AttemptEnd::kFailed;
  }
  Response& response = fetched.value();
  if (response.status() != 200) {
    out.Line("⚠️ Skipping " + std::string(link) +
             ", Status: " + std::to_string(response.status()));
    return AttemptEnd::kDone;
  }
  Result<bool> stored = StoreBody(response, image_path, options.temporary_names, buffer);
  if (!stored) return stored.error();
  if (stored.value()) {
    out.Line("✅ Downloaded: " + std::string(link));
    return AttemptEnd::kDone;
  }
  out.Line("⚠️ Download failed, retrying (" + std::to_string(number) + "/" +
           std::to_string(kDownloadAttempts) + "): " + std::string(link));
  return AttemptEnd::kFailed;
}

}  // namespace

void Pause(const Sleeper& sleep, std::chrono::milliseconds duration) {
  if (sleep) {
    sleep(duration);
  } else {
    platform::Sleep(duration);
  }
}

Result<void> DownloadImage(WebClient& client, std::string_view link,
                           std::string_view query_folder, std::int64_t counter,
                           const DownloadOptions& options) {
  const ReportWriter& out = *options.out;
  const std::string image_path = ImageFilePath(link, query_folder, counter);
  std::vector<char> buffer(kCopyBufferSize);

  for (int number = 1; number <= kDownloadAttempts; ++number) {
    Result<AttemptEnd> end = Attempt(client, number, link, image_path, options, buffer);
    if (!end) return end.error();
    if (end.value() == AttemptEnd::kDone) return {};
    // The response of the failed attempt is released by now.
    Pause(options.sleep, options.retry_pause);
  }
  out.Line("❌ Skipped after " + std::to_string(kDownloadAttempts) +
           " failed attempts: " + std::string(link));
  return {};
}

}  // namespace imgcollect
