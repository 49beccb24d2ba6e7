/*
 * Takes the message from the running system, by its error code for a missing file, with one branch
 * for Windows and one for the rest.
 */
#include "support/system_text.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/text.h"
#else
#include <cerrno>
#include <cstring>
#endif

namespace imgcollect::test {

std::string MissingFileReason() {
#ifdef _WIN32
  return platform::windows::SystemErrorText(ERROR_FILE_NOT_FOUND);
#else
  return std::strerror(ENOENT);
#endif
}

}  // namespace imgcollect::test
