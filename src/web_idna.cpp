#include "web_idna.h"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/utf8.h"

namespace imgcollect::web {
namespace {

// The parameters of Punycode for host names (RFC 3492, section 5).
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr std::uint32_t kInitialN = 128;
constexpr std::string_view kACEPrefix = "xn--";

// libcurl's flags: UTS 46 non-transitional on the composed form, and the
// transitional lookup it falls back to, which skips the checks of labels.
constexpr int kStrictLookup = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL;
constexpr int kLenientLookup = IDN2_TRANSITIONAL;

// The full stops that UTS 46 maps to ".": ideographic, fullwidth and
// halfwidth ideographic.
constexpr std::string_view kOtherFullStops[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};

char Digit(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::uint32_t Adapt(std::uint64_t delta, std::uint64_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return static_cast<std::uint32_t>(k + (kBase - kTMin + 1) * delta / (delta + kSkew));
}

// The code points of `text`, or nullopt when it is not valid UTF-8.
std::optional<std::vector<std::uint32_t>> CodePointsOf(std::string_view text) {
  std::vector<std::uint32_t> code_points;
  while (!text.empty()) {
    const DecodedCodePoint decoded = DecodeUTF8(text);
    if (decoded.length == 0) return std::nullopt;
    code_points.push_back(decoded.code_point);
    text.remove_prefix(decoded.length);
  }
  return code_points;
}

std::string Punycode(const std::vector<std::uint32_t>& input) {
  std::string output;
  for (const std::uint32_t c : input) {
    if (c < 0x80) output.push_back(static_cast<char>(c));
  }
  const std::size_t basic = output.size();
  if (basic > 0) output.push_back('-');
  std::uint32_t n = kInitialN;
  std::uint64_t delta = 0;
  std::uint32_t bias = kInitialBias;
  for (std::size_t handled = basic; handled < input.size();) {
    std::uint32_t next = UINT32_MAX;
    for (const std::uint32_t c : input) {
      if (c >= n) next = std::min(next, c);
    }
    delta += static_cast<std::uint64_t>(next - n) * (handled + 1);
    n = next;
    for (const std::uint32_t c : input) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
        if (q < t) break;
        output.push_back(Digit(static_cast<std::uint32_t>(t + (q - t) % (kBase - t))));
        q = (q - t) / (kBase - t);
      }
      output.push_back(Digit(static_cast<std::uint32_t>(q)));
      bias = Adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return output;
}

bool IsASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// libidn2's lookup form of `name`, or nullopt when it refuses it. `name` is
// valid UTF-8 without a NUL byte.
std::optional<std::string> Lookup(const std::string& name, int flags) {
  char* ascii = nullptr;
  if (idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(name.c_str()),
                     reinterpret_cast<std::uint8_t**>(&ascii), flags) != IDN2_OK) {
    return std::nullopt;
  }
  std::string out(ascii);
  idn2_free(ascii);
  return out;
}

// The conversion of a label without mapping: ASCII letters folded to lower
// case, "xn--" and the Punycode of the code points when any is beyond ASCII.
// `label` is valid UTF-8.
std::string UnmappedLabel(std::string_view label) {
  std::vector<std::uint32_t> code_points = *CodePointsOf(label);
  for (std::uint32_t& c : code_points) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  if (!IsASCII(label)) return std::string(kACEPrefix) + Punycode(code_points);
  std::string out;
  for (const std::uint32_t c : code_points) out.push_back(static_cast<char>(c));
  return out;
}

// One label of a name the library refused as a whole. `label` is valid UTF-8.
std::string LabelToASCII(std::string_view label) {
  if (IsASCII(label)) return UnmappedLabel(label);
  if (label.find('\0') == std::string_view::npos) {
    const std::string text(label);
    for (const int flags : {kStrictLookup, kLenientLookup}) {
      if (std::optional<std::string> ascii = Lookup(text, flags)) return *ascii;
    }
  }
  return UnmappedLabel(label);
}

// The length of the label separator at the front of `text`, 0 when there is none.
std::size_t SeparatorAt(std::string_view text) {
  if (!text.empty() && text.front() == '.') return 1;
  for (const std::string_view stop : kOtherFullStops) {
    if (text.substr(0, stop.size()) == stop) return stop.size();
  }
  return 0;
}

}  // namespace

std::optional<std::string> HostToASCII(std::string_view host) {
  if (IsASCII(host)) return std::string(host);  // left as written
  if (!CodePointsOf(host)) return std::nullopt;
  if (host.find('\0') == std::string_view::npos) {
    if (std::optional<std::string> ascii = Lookup(std::string(host), kStrictLookup)) return ascii;
  }
  // Refused as a whole: label by label.
  std::string out;
  out.reserve(host.size());
  for (std::string_view rest = host;;) {
    std::size_t end = 0;
    std::size_t separator = 0;
    while (end < rest.size() && (separator = SeparatorAt(rest.substr(end))) == 0) ++end;
    out += LabelToASCII(rest.substr(0, end));
    if (end == rest.size()) return out;
    out.push_back('.');
    rest.remove_prefix(end + separator);
  }
}

}  // namespace imgcollect::web
