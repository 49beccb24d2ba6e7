// What a YAML scalar means: null, boolean, integer, float, timestamp or text,
// by YAML 1.1's forms, with exact integer arithmetic for the numbers.
#include "config_scalar.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/base64.h"

namespace imgcollect::config_internal {
namespace {

constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kInt64MinMagnitude = kInt64Max + 1;

Scalar Of(ScalarKind kind, std::string tag) {
  Scalar s;
  s.kind = kind;
  s.tag = std::move(tag);
  return s;
}

Scalar Str() { return Of(ScalarKind::kStr, "!!str"); }

// A number whose value truncated toward zero is magnitude (negated when
// `negative`), and whether it lies inside the int64 range.
Scalar Number(ScalarKind kind, bool negative, std::uint64_t magnitude, bool in_range) {
  Scalar s = Of(kind, kind == ScalarKind::kInt ? "!!int" : "!!float");
  if (in_range) {
    s.fits_int64 = true;
    s.number = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<Scalar> FromWordTable(std::string_view in) {
  static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kSpecial[] = {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf",
                                                  "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"};
  for (std::string_view w : kTrue) if (in == w) return Of(ScalarKind::kBool, "!!bool");
  for (std::string_view w : kFalse) if (in == w) return Of(ScalarKind::kBool, "!!bool");
  for (std::string_view w : kNull) if (in == w) return Of(ScalarKind::kNull, "!!null");
  for (std::string_view w : kSpecial) if (in == w) return Of(ScalarKind::kFloat, "!!float");
  return std::nullopt;
}

// An integer in the forms: sign, then decimal, 0x hex, 0o or 0 octal, 0b binary.
struct IntForm {
  bool valid = false;
  bool has_sign = false;
  bool negative = false;
  bool overflow = false;  // magnitude above 2^64 - 1
  std::uint64_t magnitude = 0;
};

IntForm ParseIntForm(std::string_view s) {
  IntForm f;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    f.has_sign = true;
    f.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return f;
  unsigned base = 10;
  if (s[0] == '0') {
    const char prefix = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    base = prefix == 'x' ? 16 : prefix == 'b' ? 2 : 8;
    s.remove_prefix(prefix == 'x' || prefix == 'o' || prefix == 'b' ? 2 : 1);
  }
  for (char c : s) {
    unsigned digit;
    if (IsDigit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return f;
    }
    if (digit >= base) return f;
    if (f.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base) f.overflow = true;
    f.magnitude = f.magnitude * base + digit;
  }
  f.valid = true;
  return f;
}

// A decimal number: sign, digits with optional "." and digits (or "." and
// digits), optional exponent. Gives its value truncated toward zero, or an
// out-of-range float; text when not of this form or beyond a double's range.
Scalar ParseDecimal(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;
  std::size_t int_digits = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i, ++int_digits) digits += s[i];
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && IsDigit(s[i]); ++i, ++frac_digits) digits += s[i];
    if (int_digits == 0 && frac_digits == 0) return Str();
  } else if (int_digits == 0) {
    return Str();
  }
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == s.size()) return Str();
    while (i < s.size() && IsDigit(s[i])) {
      if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return Str();

  // Beyond a double's range the form is not read as a number at all.
  const std::string text(s);
  if (std::isinf(std::strtod(text.c_str(), nullptr))) return Str();

  // value = 0.digits * 10^point
  std::size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos) return Number(ScalarKind::kFloat, false, 0, true);
  digits.erase(0, lead);
  const long long point = static_cast<long long>(int_digits) - static_cast<long long>(lead) + exponent;
  if (point <= 0) return Number(ScalarKind::kFloat, false, 0, true);
  if (point > 19) return Number(ScalarKind::kFloat, negative, 0, false);
  std::uint64_t whole = 0;
  for (long long k = 0; k < point; ++k) {
    const auto pos = static_cast<std::size_t>(k);
    whole = whole * 10 + static_cast<std::uint64_t>(pos < digits.size() ? digits[pos] - '0' : 0);
  }
  const bool fraction = static_cast<std::size_t>(point) < digits.size() &&
                        digits.find_first_not_of('0', static_cast<std::size_t>(point)) != std::string::npos;
  const bool in_range = negative ? (whole < kInt64MinMagnitude || (whole == kInt64MinMagnitude && !fraction))
                                 : whole <= kInt64Max;
  return Number(ScalarKind::kFloat, negative, whole, in_range);
}

int DaysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A date "YYYY-M-D" (one or two digits for month and day), alone, or with
// "T"/"t", a time and a zone ("Z" or "+hh:mm"), or with one space and a time.
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  // One or two digits, as a number.
  auto number = [&](int& out) {
    if (i >= s.size() || !IsDigit(s[i])) return false;
    out = s[i++] - '0';
    if (i < s.size() && IsDigit(s[i])) out = out * 10 + (s[i++] - '0');
    return true;
  };
  auto expect = [&](char c) { return i < s.size() && s[i] == c ? (++i, true) : false; };
  for (; i < 4; ++i) {
    if (i >= s.size() || !IsDigit(s[i])) return false;
  }
  const int year = std::atoi(std::string(s.substr(0, 4)).c_str());
  int month = 0, day = 0;
  if (!expect('-') || !number(month) || !expect('-') || !number(day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year)) return false;
  if (i == s.size()) return true;
  const bool zoned = s[i] == 'T' || s[i] == 't';
  if (!zoned && s[i] != ' ') return false;
  ++i;
  int hour = 0, minute = 0, second = 0;
  if (!number(hour) || !expect(':') || !number(minute) || !expect(':') || !number(second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  if (i + 1 < s.size() && s[i] == '.' && IsDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (!zoned) return i == s.size();
  if (expect('Z')) return i == s.size();
  if (s.size() - i != 6 || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return false;
  return IsDigit(s[i + 1]) && IsDigit(s[i + 2]) && IsDigit(s[i + 4]) && IsDigit(s[i + 5]);
}

// A plain scalar (or one under a standard tag other than !!str) by its form.
Scalar ResolveByForm(std::string_view in, std::string_view tag) {
  if (in.empty()) return Of(ScalarKind::kNull, "!!null");
  const char first = in[0];
  const bool sign = first == '+' || first == '-';
  const bool word = std::string_view("yYnNtTfFoO~").find(first) != std::string_view::npos;
  if (!sign && !IsDigit(first) && !word && first != '.') return Str();
  if (std::optional<Scalar> known = FromWordTable(in)) return *known;
  if (word) return Str();
  if (first == '.') return in.find('_') == std::string_view::npos ? ParseDecimal(in) : Str();

  if ((tag.empty() || tag == "!!timestamp") && IsTimestamp(in)) return Of(ScalarKind::kTimestamp, "!!timestamp");
  std::string plain;
  for (char c : in) {
    if (c != '_') plain += c;
  }
  const IntForm f = ParseIntForm(plain);
  if (f.valid && !f.overflow) {
    if (f.negative ? f.magnitude <= kInt64MinMagnitude : f.magnitude <= kInt64Max) {
      return Number(ScalarKind::kInt, f.negative, f.magnitude, true);
    }
    // Unsigned 64-bit values are still integers, just too big.
    if (!f.has_sign) return Number(ScalarKind::kInt, false, 0, false);
  }
  return ParseDecimal(plain);
}

bool IsStandardTag(std::string_view tag) {
  return tag == "!!str" || tag == "!!bool" || tag == "!!int" || tag == "!!float" || tag == "!!null" ||
         tag == "!!timestamp";
}

}  // namespace

Result<Scalar> ResolveScalar(std::string_view value, std::string_view tag, bool implicit) {
  if (tag.empty() && !implicit) return Str();  // quoted or block scalar
  if (tag == "!") return Of(ScalarKind::kStr, "!");  // the non-specific tag: text
  if (tag == "!!binary") {
    std::optional<std::string> bytes = DecodeBase64(value);
    if (!bytes) return Error{"yaml: !!binary value contains invalid base64 data"};
    Scalar s = Of(ScalarKind::kBinary, "!!binary");
    s.binary = std::move(*bytes);
    return s;
  }
  if (!tag.empty() && !IsStandardTag(tag)) return Of(ScalarKind::kOther, std::string(tag));
  if (tag == "!!str") return Str();
  Scalar s = ResolveByForm(value, tag);
  if (tag.empty() || s.tag == tag) return s;
  if (tag == "!!float" && s.kind == ScalarKind::kInt) {
    s.kind = ScalarKind::kFloat;
    s.tag = "!!float";
    return s;
  }
  return Error{"yaml: cannot decode " + s.tag + " `" + std::string(value) + "` as a " + std::string(tag)};
}

}  // namespace imgcollect::config_internal
