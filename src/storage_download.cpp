// The download of one image, with up to three attempts.
//
// The body goes to a partial file beside the image file and is moved over the
// image file only once all of it has arrived and been written. A failed copy
// removes the partial file, so it leaves nothing behind and an image file from
// before stays as it was.
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/platform.h"
#include "storage.h"
#include "web.h"

namespace imgcollect {
namespace {

// The partial file of an image file: "." + its name + ".part", in the same
// folder. Image file names begin with a digit, so no image takes this name.
// The name holds only letters, digits, '.', '-' and '_', so it is all that
// follows the last separator or drive colon of the path.
std::string PartialPath(std::string_view image_path) {
  const std::size_t name = image_path.find_last_of("\\/:") + 1;  // npos + 1 is 0
  std::string partial(image_path.substr(0, name));
  partial += '.';
  partial += image_path.substr(name);
  partial += ".part";
  return partial;
}

// Copies the rest of the body into a new file at `path`. False when a read
// or a write failed (the cause is not shown).
bool CopyBody(Response& response, const std::string& path, std::span<char> buffer) {
  Result<platform::File> file = platform::CreateForWrite(path);
  if (!file) return false;
  for (;;) {
    Result<std::size_t> read = response.Read(buffer.data(), buffer.size());
    if (!read) return false;
    if (read.value() == 0) return true;
    if (!file->Write(buffer.data(), read.value())) return false;
  }
}

// Stores the body of a status 200 response at `image_path`. Fails only when
// the image file cannot be created; false when the copy failed.
//
// The image file is opened first, without truncating it, so that a path that
// cannot be written fails here as it would for a plain create. The body then
// goes to the partial file, which replaces the image file once complete.
Result<bool> StoreBody(Response& response, const std::string& image_path, std::span<char> buffer) {
  bool created = false;
  {
    Result<platform::OpenedFile> probe = platform::OpenOrCreate(image_path);
    if (!probe) {
      return Error{"failed to create file: " + image_path +
                   ", error: " + probe.error().description};
    }
    created = probe->created;
  }  // closed before the partial file is moved over it

  const std::string partial = PartialPath(image_path);
  if (CopyBody(response, partial, buffer) && platform::ReplaceFile(partial, image_path)) {
    return true;
  }
  platform::RemoveFile(partial);
  if (created) platform::RemoveFile(image_path);  // no body arrived whole
  return false;
}

enum class AttemptEnd {
  kDone,    // stored, or a status other than 200: no further attempt
  kFailed,  // sending or the copy failed: pause, then try again
};

// One attempt: the request, its report line and, for status 200, the copy.
Result<AttemptEnd> Attempt(int number, std::string_view link, const std::string& image_path,
                           const WebClient& client, const ReportWriter& out,
                           std::span<char> buffer) {
  // The writer's secret is hidden here too: a link that holds the API key
  // (with characters that quoting would escape) shows "***" in its
  // descriptions, and a redirect from it sends no Referer.
  WebOutcome outcome = client.Get(link, out.secret());
  if (const auto* invalid = std::get_if<InvalidAddress>(&outcome)) {
    return Error{invalid->description};
  }
  if (const auto* failure = std::get_if<TransferFailure>(&outcome)) {
    out.Line("⚠️ Attempt " + std::to_string(number) + " failed for " + std::string(link) +
             ": " + failure->description);
    return AttemptEnd::kFailed;
  }
  Response& response = std::get<Response>(outcome);
  if (response.status() != 200) {
    out.Line("⚠️ Skipping " + std::string(link) +
             ", Status: " + std::to_string(response.status()));
    return AttemptEnd::kDone;
  }
  Result<bool> stored = StoreBody(response, image_path, buffer);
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

Result<void> DownloadImage(std::string_view link, std::string_view query_folder,
                           std::int64_t counter, const DownloadOptions& options) {
  const ReportWriter& out = *options.out;
  const std::string image_path = ImageFilePath(link, query_folder, counter);
  const WebClient client{options.time_limit};
  std::vector<char> buffer(kCopyBufferSize);

  for (int number = 1; number <= kDownloadAttempts; ++number) {
    Result<AttemptEnd> end = Attempt(number, link, image_path, client, out, buffer);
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
