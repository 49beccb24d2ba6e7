#include "support/environment.h"

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

namespace imgcollect::test {
namespace {

// Changes the variable in the process's environment block, which is also what
// the system's own lookup reads (GetEnvironmentVariableW on Windows).
void Change(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  const int failed = ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  const int failed = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
#endif
  if (failed != 0) throw std::runtime_error("cannot change the environment variable " + name);
}

// The name under which the old value is kept: one entry for each variable.
std::string Key(const char* name) {
  std::string key = name;
  if (!EnvironmentNamesAreCaseSensitive()) {
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return key;
}

}  // namespace

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, value] : saved_) {
    try {
      Change(name, value);
    } catch (const std::runtime_error&) {
      // Nothing better to do while unwinding a test.
    }
  }
}

void ScopedEnvironment::Set(const char* name, const char* value) {
  const std::string key = Key(name);
  if (saved_.count(key) == 0) {
    const char* old = std::getenv(name);
    saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  Change(name, value ? std::optional<std::string>(value) : std::nullopt);
}

bool EnvironmentNamesAreCaseSensitive() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

}  // namespace imgcollect::test
