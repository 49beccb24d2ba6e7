/*
 * Renders any byte string as one quoted, printable text for error descriptions. It decodes one
 * code point at a time and either copies its original bytes or appends an escape, and a byte that
 * cannot be decoded is escaped by itself.
 */
#include "web_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/hex.h"
#include "common/utf8.h"
#include "web_printable.h"

namespace imgcollect::web {
namespace {

using common::AppendHex;

// The search finds the first range that starts beyond the code point, so only the range before it
// can contain it. This relies on the table being sorted and free of overlaps. ASCII is settled
// without the table.
bool IsPrintable(std::uint32_t code_point) {
  if (code_point < 0x80) return code_point >= 0x20 && code_point < 0x7F;
  const auto* end = std::end(kPrintableRanges);
  const auto* range = std::upper_bound(
      std::begin(kPrintableRanges), end, code_point,
      [](std::uint32_t value, const CodePointRange& r) { return value < r.first; });
  if (range == std::begin(kPrintableRanges)) return false;
  --range;
  return code_point <= range->last;
}

// The one-letter escapes, indexed by the control byte they stand for.
constexpr std::string_view kShortEscapes[] = {"",    "",    "",    "",    "",    "",    "",
                                              "\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};

void AppendEscaped(std::string& out, std::uint32_t code_point) {
  // The size test must come first, as it guards the index; an empty slot falls through to the
  // numeric forms.
  if (code_point < std::size(kShortEscapes) && !kShortEscapes[code_point].empty()) {
    out += kShortEscapes[code_point];
    return;
  }
  if (code_point < 0x20 || code_point == 0x7F) {
    out += "\\x";
    AppendHex(out, code_point, 2);
  } else if (code_point < 0x10000) {
    out += "\\u";
    AppendHex(out, code_point, 4);
  } else {
    out += "\\U";
    AppendHex(out, code_point, 8);
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const auto [code_point, length] = DecodeUTF8(text);
    if (length == 0) {
      out += "\\x";
      // The cast keeps a byte such as 0xFF from being sign-extended into a huge number. Dropping
      // just this byte lets decoding resume at the next one.
      AppendHex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    // Tested before IsPrintable, which would accept both characters and leave them unescaped.
    if (code_point == '"' || code_point == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(code_point));
    } else if (IsPrintable(code_point)) {
      out.append(text.substr(0, length));
    } else {
      AppendEscaped(out, code_point);
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

}  // namespace imgcollect::web
