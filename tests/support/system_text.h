// The system's own words for failures, as the platform layer passes them on.
#pragma once

#include <string>

namespace imgcollect::test {

// The reason given for a file that does not exist: "No such file or
// directory" on POSIX systems, the system's message for ERROR_FILE_NOT_FOUND
// (without its full stop) on Windows.
std::string MissingFileReason();

}  // namespace imgcollect::test
