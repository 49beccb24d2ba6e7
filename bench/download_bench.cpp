// Downloads images with DownloadImage, as the tool does, but with a time
// limit of the caller's choosing, so that a transfer longer than the tool's
// 10 seconds per attempt can be measured.
//   download_bench <link> <query folder> [time limit in seconds [retry pause in ms]]
//   download_bench @<file of links, one a line> <query folder> [seconds [ms]]
// The second form downloads every link of the file in order, numbered from 0,
// through one process (one connection pool), as the tool's page loop does.
// The pause between failed attempts is the tool's unless given.
// The report lines go to standard output; the exit status is 0 when the last
// line of every image says it was stored.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "report.h"
#include "storage.h"

int main(int argc, char** argv) {
  using namespace imgcollect;
  platform::KeepFreedMemoryForReuse();  // as the tool does at start
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <link>|@<file> <query folder> [seconds [retry pause ms]]\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::string> links;
  if (const std::string_view first = argv[1]; first.starts_with("@")) {
    std::ifstream list{std::string(first.substr(1))};
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) links.push_back(line);
    }
  } else {
    links.emplace_back(first);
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
  if (argc > 4) options.retry_pause = std::chrono::milliseconds(std::stol(argv[4]));
  bool all_stored = true;
  WebClient client;  // one for all links, as the run has
  for (std::size_t i = 0; i < links.size(); ++i) {
    stored = false;
    const Result<void> result =
        DownloadImage(client, links[i], argv[2], static_cast<std::int64_t>(i), options);
    if (!result) std::printf("error: %s\n", result.error().description.c_str());
    all_stored = all_stored && result && stored;
  }
  return all_stored ? 0 : 1;
}
