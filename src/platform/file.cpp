// The parts of File that are the same on every system: ownership of the
// handle (a file descriptor, or a HANDLE with INVALID_HANDLE_VALUE as -1),
// and of PendingFile all but the system calls.
#include <utility>

#include "platform/platform.h"

namespace imgcollect::platform {

File::File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { Close(); }

bool File::is_open() const { return handle_ != -1; }

PendingFile::PendingFile(PendingFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::exchange(other.path_, std::string())) {}

PendingFile::~PendingFile() {
  if (!path_.empty()) Remove();
}

Result<void> PendingFile::Write(const char* data, std::size_t size) { return file_.Write(data, size); }

}  // namespace imgcollect::platform
