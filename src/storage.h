// Image storage: download folders, the path rule, image file names and the
// download of one image with retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "config.h"
#include "report.h"
#include "web.h"

namespace imgcollect {

// --- Folders and the path rule (Windows separators on every platform) ---

// Makes the download folder and the query folder inside it (one level each,
// failures ignored) and gives the query folder's path.
std::string PrepareFolders(const Config& config);

// Joins path parts with backslashes and cleans the result.
std::string JoinPath(std::span<const std::string_view> parts);
std::string JoinPath(std::string_view first, std::string_view second);

// Lexical cleaning: volume names, ".", "..", repeated separators.
std::string CleanPath(std::string_view path);

// --- Image file names ---

std::string LastPathElement(std::string_view text);
std::string SanitizeFilename(std::string_view text);
std::string ImageFilePath(std::string_view link, std::string_view query_folder,
                          std::int64_t counter);

// --- Download of one image ---

inline constexpr std::chrono::seconds kImageTimeLimit{10};
inline constexpr std::chrono::seconds kRetryPause{2};
inline constexpr int kDownloadAttempts = 3;
inline constexpr std::size_t kCopyBufferSize = 32 * 1024;

using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The body of a status 200 response goes first into a temporary file of its
// own in the query folder, ".imgcollect-" + 8 hexadecimal digits + ".part",
// created only where nothing has that name yet (an image file name begins
// with a digit, so no image is ever in the way). A name in use is passed
// over for the next one, up to this many names per attempt.
inline constexpr int kTemporaryNameTries = 100;

// Gives the number behind the next temporary file name to try.
using TemporaryNames = std::function<std::uint32_t()>;

// Pauses with `sleep`, or with the real, blocking sleep when it is empty.
void Pause(const Sleeper& sleep, std::chrono::milliseconds duration);

struct DownloadOptions {
  const ReportWriter* out = nullptr;  // required
  // Never shows in a description (the run sets the API key: a link may hold it).
  std::string hide;
  std::chrono::milliseconds time_limit = kImageTimeLimit;
  std::chrono::milliseconds retry_pause = kRetryPause;
  Sleeper sleep;  // empty: the real, blocking sleep
  TemporaryNames temporary_names;  // empty: random numbers
};

// Downloads `link` through `client` into its image file in `query_folder`,
// with up to three attempts. Fails only when the link cannot be formed into a
// request or the file cannot be created.
Result<void> DownloadImage(WebClient& client, std::string_view link,
                           std::string_view query_folder, std::int64_t counter,
                           const DownloadOptions& options);

}  // namespace imgcollect
