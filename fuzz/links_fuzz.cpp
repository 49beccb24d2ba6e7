// Link extraction on arbitrary page bodies. Besides surviving any input:
//
// - on a well-formed JSON body, ExtractImageLinks gives what a separate
//   reading with simdjson's DOM parser gives: one link for each element of
//   the top-level `items` that is an object with a `link`, with the same text
//   for strings, words and null;
// - a body cut short at any point gives a leading part of the links of the
//   whole body: never a link cut short, never one that the whole body lacks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "search.h"

namespace {

namespace dom = simdjson::dom;

void Check(bool condition) {
  if (!condition) std::abort();
}

// One expected link: its text where the DOM reading can tell it (strings,
// words, null), otherwise only that there is one.
using Expected = std::optional<std::string>;

// The links of a well-formed body as the DOM parser sees them, or nothing
// when the parser refuses the body (or it is not an object).
std::optional<std::vector<Expected>> DomLinks(std::string_view body) {
  static dom::parser parser;
  dom::element root;
  if (parser.parse(simdjson::padded_string(body)).get(root)) return std::nullopt;
  std::vector<Expected> links;
  dom::object object;
  if (root.get_object().get(object)) return links;
  for (dom::key_value_pair field : object) {
    if (field.key != "items") continue;
    dom::array items;
    if (field.value.get_array().get(items)) return links;
    for (dom::element element : items) {
      dom::object item;
      if (element.get_object().get(item)) continue;
      for (dom::key_value_pair member : item) {
        if (member.key != "link") continue;
        switch (member.value.type()) {
          case dom::element_type::STRING:
            links.emplace_back(std::string(member.value.get_string().value_unsafe()));
            break;
          case dom::element_type::BOOL:
            links.emplace_back(member.value.get_bool().value_unsafe() ? "true" : "false");
            break;
          case dom::element_type::NULL_VALUE:
            links.emplace_back(std::string());
            break;
          default:
            links.emplace_back(std::nullopt);
        }
        break;  // the first `link` of an element counts
      }
    }
    return links;  // the first `items` counts
  }
  return links;
}

// An exponent of 20 digits or more: simdjson's On-Demand number reader (its
// portable implementation) refuses it, while the DOM parser reads it (3e-<20
// digits> is 0). ExtractImageLinks then stops at that link, as at any fault;
// no service writes such numbers, so the comparison leaves these bodies out.
bool HasLongExponent(std::string_view body) {
  std::size_t digits = 0;
  bool in_exponent = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_exponent && c >= '0' && c <= '9') {
      if (++digits >= 20) return true;
    } else if (in_exponent && digits == 0 && (c == '-' || c == '+')) {
      continue;
    } else {
      in_exponent = (c == 'e' || c == 'E') && i > 0 && body[i - 1] >= '0' && body[i - 1] <= '9';
      digits = 0;
    }
  }
  return false;
}

// A UTF-8 byte-order mark first: simdjson's DOM parser refuses it in 3.0
// (Debian 12) and skips it in 3.12 (Debian 13), while ExtractImageLinks reads
// no link from such a body with either. Those bodies are checked for that
// instead of against the DOM's links.
bool StartsWithByteOrderMark(std::string_view body) { return body.starts_with("\xEF\xBB\xBF"); }

bool IsLeadingPart(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  if (part.size() > whole.size()) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != whole[i]) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> links = imgcollect::ExtractImageLinks(body);

  const std::optional<std::vector<Expected>> expected = DomLinks(body);
  if (!expected || HasLongExponent(body)) return 0;
  if (StartsWithByteOrderMark(body)) {
    Check(links.empty());
    return 0;
  }
  Check(links.size() == expected->size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    if ((*expected)[i]) Check(links[i] == *(*expected)[i]);
  }

  // Cut points: fixed fractions and one chosen by the body's first byte.
  if (size < 2) return 0;
  const std::size_t cuts[] = {size / 2, size - size / 4, size - 1, data[0] * size / 256};
  for (const std::size_t cut : cuts) {
    Check(IsLeadingPart(imgcollect::ExtractImageLinks(body.substr(0, cut)), links));
  }
  return 0;
}
