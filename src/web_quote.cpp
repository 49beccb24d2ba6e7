#include "web_quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "web_printable.h"

namespace imgcollect::web {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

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

// Decodes one UTF-8 sequence at the front of `text`. Returns its length, or 0
// when the bytes there are not a valid, shortest-form sequence.
std::size_t DecodeUTF8(std::string_view text, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code_point = lead & 0x07u;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i) & 0x3Fu);
  }
  if (code_point < min || code_point > 0x10FFFF) return 0;
  if (code_point >= 0xD800 && code_point <= 0xDFFF) return 0;
  return length;
}

// The one-letter escapes, indexed by the control byte they stand for.
constexpr std::string_view kShortEscapes[] = {"",    "",    "",    "",    "",    "",    "",
                                              "\\a", "\\b", "\\t", "\\n", "\\v", "\\f", "\\r"};

void AppendEscaped(std::string& out, std::uint32_t code_point) {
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
    std::uint32_t code_point = 0;
    const std::size_t length = DecodeUTF8(text, code_point);
    if (length == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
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
