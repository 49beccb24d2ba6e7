#include "web_idna.h"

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

std::optional<std::string> LabelToASCII(std::string_view label) {
  std::optional<std::vector<std::uint32_t>> code_points = CodePointsOf(label);
  if (!code_points) return std::nullopt;
  bool ascii = true;
  for (std::uint32_t& c : *code_points) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    ascii = ascii && c < 0x80;
  }
  if (!ascii) return std::string(kACEPrefix) + Punycode(*code_points);
  std::string out;
  for (const std::uint32_t c : *code_points) out.push_back(static_cast<char>(c));
  return out;
}

}  // namespace

std::optional<std::string> HostToASCII(std::string_view host) {
  if (std::all_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(host);  // left as written
  }
  std::string out;
  out.reserve(host.size());
  for (;;) {
    const std::size_t dot = host.find('.');
    std::optional<std::string> label = LabelToASCII(host.substr(0, dot));
    if (!label) return std::nullopt;
    out += *label;
    if (dot == std::string_view::npos) return out;
    out.push_back('.');
    host.remove_prefix(dot + 1);
  }
}

}  // namespace imgcollect::web
