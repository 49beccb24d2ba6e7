// The masking rule: the API key is the user's secret, and no text the tool
// writes shows its value. The report writer masks every line with it, and the
// web client masks each piece of a description before quoting it (quoting
// could otherwise write the key with escapes that no later mask would find).
#pragma once

#include <string>
#include <string_view>

namespace imgcollect {

inline constexpr std::string_view kMask = "***";

// `line` with every occurrence of `key` (left to right, not overlapping)
// replaced by "***". An empty key changes nothing.
std::string MaskAPIKey(std::string_view line, std::string_view key);

// The same on `line` itself, without a copy of it when the key is at least
// as long as the mask.
void MaskAPIKeyInPlace(std::string& line, std::string_view key);

}  // namespace imgcollect
