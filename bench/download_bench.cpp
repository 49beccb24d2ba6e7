// Downloads one image with DownloadImage, as the tool does, but with a time
// limit of the caller's choosing, so that a transfer longer than the tool's
// 10 seconds per attempt can be measured.
//   download_bench <link> <query folder> [time limit in seconds]
// The report lines go to standard output; the exit status is 0 when the last
// line says the image was stored.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "report.h"
#include "storage.h"

int main(int argc, char** argv) {
  using namespace imgcollect;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <link> <query folder> [seconds]\n", argv[0]);
    return 2;
  }
  const long seconds = argc > 3 ? std::stol(argv[3]) : 600;
  bool stored = false;
  const ReportWriter out(
      [&stored](std::string_view line) {
        stored = line.starts_with("✅");
        std::fwrite(line.data(), 1, line.size(), stdout);
      },
      {});
  DownloadOptions options;
  options.out = &out;
  options.time_limit = std::chrono::seconds(seconds);
  const Result<void> result = DownloadImage(argv[1], argv[2], 0, options);
  if (!result) std::printf("error: %s\n", result.error().description.c_str());
  return result && stored ? 0 : 1;
}
