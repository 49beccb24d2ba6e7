// The download of one image, with up to three attempts.
//
// The body goes to a temporary file beside the image file and is moved over
// the image file only once all of it has arrived and been written. A failed
// copy removes the temporary file, so it leaves nothing behind and an image
// file from before stays as it was.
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

struct TemporaryFile {
  platform::File file;
  std::string path;
};

// Creates a new temporary file beside `image_path`, passing over names in
// use. Nothing when kTemporaryNameTries names were all in use, or when the
// folder refuses a new file.
std::optional<TemporaryFile> CreateTemporaryFile(std::string_view image_path,
                                                 const TemporaryNames& names) {
  for (int tries = 0; tries < kTemporaryNameTries; ++tries) {
    std::string path = TemporaryPath(image_path, names ? names() : RandomNumber());
    Result<std::optional<platform::File>> created = platform::CreateNew(path);
    if (!created) return std::nullopt;
    if (std::optional<platform::File>& file = created.value()) {
      return TemporaryFile{std::move(*file), std::move(path)};
    }
  }
  return std::nullopt;
}

// Copies the rest of the body into `file`. False when a read or a write
// failed (the cause is not shown).
bool CopyBody(Response& response, platform::File& file, std::span<char> buffer) {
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
// The image file is opened first, without truncating it, so that a path that
// cannot be written fails here as it would for a plain create. The body then
// goes to a temporary file, which replaces the image file once complete.
Result<bool> StoreBody(Response& response, const std::string& image_path,
                       const TemporaryNames& names, std::span<char> buffer) {
  bool created = false;
  {
    Result<platform::OpenedFile> probe = platform::OpenOrCreate(image_path);
    if (!probe) {
      return Error{"failed to create file: " + image_path +
                   ", error: " + probe.error().description};
    }
    created = probe->created;
  }  // closed before the temporary file is moved over it

  if (std::optional<TemporaryFile> temporary = CreateTemporaryFile(image_path, names)) {
    const bool copied = CopyBody(response, temporary->file, buffer);
    temporary->file.Close();  // closed before it is moved or removed
    if (copied && platform::ReplaceFile(temporary->path, image_path)) return true;
    platform::RemoveFile(temporary->path);
  }
  if (created) platform::RemoveFile(image_path);  // no body arrived whole
  return false;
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
