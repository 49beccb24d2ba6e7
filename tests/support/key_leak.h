// Finding a secret key where it must not be. The tests' keys hold two marks
// that survive any quoting or encoding; a text leaks the key when it shows
// either of them.
#pragma once

#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

namespace imgcollect::test {

inline constexpr std::string_view kKeyMarks[] = {"Qz7LkA", "Wv3RtB"};

// Which mark of the key `text` shows, or "" when none.
inline std::string_view Leak(std::string_view text) {
  for (std::string_view mark : kKeyMarks) {
    if (text.find(mark) != std::string_view::npos) return mark;
  }
  return {};
}

// No name under `root` (recursively) shows a mark.
inline void ExpectNoFileNameLeaks(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    EXPECT_EQ(Leak(entry.path().filename().string()), "") << entry.path();
  }
}

}  // namespace imgcollect::test
