// Environment variables set for the length of one test.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace imgcollect::test {

// Sets and removes environment variables of this process; the destructor puts
// back what was there before the first change of each name. On Windows the
// names are case-insensitive, so "HTTP_PROXY" and "http_proxy" are one
// variable, and an empty value removes the variable.
class ScopedEnvironment {
 public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment();

  // `value` nullptr removes the variable.
  void Set(const char* name, const char* value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whether variable names differ by case alone ("HTTP_PROXY" against
// "http_proxy"): true on POSIX systems, false on Windows.
bool EnvironmentNamesAreCaseSensitive();

}  // namespace imgcollect::test
