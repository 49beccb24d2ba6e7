// The configuration loader on arbitrary bytes: LoadConfig reads them as the
// file config.yaml would be read, and gives a record or a description of the
// kind a report line can show.
//
// Decoding pairs as they complete and decoding all at the end must agree.
//
// The bytes live in an anonymous memory file that LoadConfig opens by its
// /proc path, so the whole loader runs (open, read, parse, decode) without
// touching the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config.h"
#include "config_document.h"
#include "platform/platform.h"

namespace {

int MemoryFile() {
  static const int fd = [] {
    const int made = memfd_create("config.yaml", MFD_CLOEXEC);
    if (made < 0) std::abort();
    return made;
  }();
  return fd;
}

void Fill(int fd, const std::uint8_t* data, std::size_t size) {
  if (ftruncate(fd, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = MemoryFile();
  Fill(fd, data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  imgcollect::Result<imgcollect::Config> loaded = imgcollect::LoadConfig(path);

  // Pairs of the root mapping are decoded as they complete unless told
  // otherwise; decoding everything at the end gives the same outcome.
  {
    namespace internal = imgcollect::config_internal;
    imgcollect::Result<imgcollect::platform::File> file = imgcollect::platform::OpenForRead(path);
    Check(file.ok());
    const imgcollect::Result<imgcollect::Config> late = internal::ReadConfigDocument(
        file.value(), [&path] { return imgcollect::platform::OpenForRead(path); }, internal::EarlyDecoding{false, 0});
    Check(late.ok() == loaded.ok());
    Check(late.ok() ? late.value() == loaded.value() : late.error().description == loaded.error().description);
  }
  if (loaded.ok()) return 0;

  // A failure is "EOF" or one of the "yaml: " descriptions; a list of type
  // errors puts each entry on its own indented line.
  const std::string_view text = loaded.error().description;
  Check(text == "EOF" || text.starts_with("yaml: "));
  constexpr std::string_view kUnmarshal = "yaml: unmarshal errors:";
  if (text.starts_with(kUnmarshal)) {
    Check(text.substr(kUnmarshal.size()).starts_with("\n  line "));
  }
  return 0;
}
