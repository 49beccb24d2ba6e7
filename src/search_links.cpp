// Reading the image links out of a result page with simdjson's On-Demand API.
//
// The page is read front to back and nothing is used but `items` and the
// `link` of its elements. A body that breaks off or turns malformed still
// gives the links of the elements that were read whole before the fault:
//
// - The page is completed for the reader first (search_repair.h), so that it
//   starts on a body cut short and fails where the body stops.
// - A link counts only once its element has been read to its closing brace,
//   so a value cut short by the end of the body never becomes a link.
// - An object or array link is taken by its brackets alone; one that runs
//   past the end of the body is no link.
//
// simdjson checks the whole body as UTF-8 before it reads anything, so a body
// with invalid UTF-8 anywhere yields no links at all. The service answers in
// UTF-8; a body that is not is treated like one that holds no JSON.
#include <simdjson.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "search.h"
#include "search_repair.h"

namespace imgcollect {
namespace {

namespace od = simdjson::ondemand;

std::string_view TrimTrailingSpace(std::string_view text) {
  while (!text.empty() && IsJsonSpace(text.back())) text.remove_suffix(1);
  return text;
}

// --- The text of a link ---

// Digits with an optional leading minus sign.
bool LooksLikeInteger(std::string_view token) {
  if (!token.empty() && token.front() == '-') token.remove_prefix(1);
  if (token.empty()) return false;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The shortest decimal text that reads back as `value`, without an exponent:
// 1.5 stays 1.5, 1e3 gives 1000, 1e-3 gives 0.001.
std::string ShortestDecimal(double value) {
  std::array<char, 64> buffer;
  const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                          std::chars_format::scientific);
  if (error != std::errc()) return {};
  // "-d.ddde+XX": sign, digits without the point, and the exponent.
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  const auto parsed =
      std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  if (parsed.ec != std::errc()) return {};

  // The value is 0.digits times 10 to the power of (exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::optional<std::string> NumberText(od::value& value) {
  const std::string_view token = TrimTrailingSpace(value.raw_json_token());
  if (LooksLikeInteger(token)) {
    // As written, so long as JSON allows it (no leading zero).
    const std::string_view digits = token.front() == '-' ? token.substr(1) : token;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    return std::string(token);
  }
  double number;
  if (value.get_double().get(number)) return std::nullopt;
  return ShortestDecimal(number);
}

// The raw text of an object or array value, or nothing when it runs into
// what was appended to complete a body cut short (search_repair.h): the
// reader takes such values by their brackets alone, so it does not notice
// the stray token there, and the element must not count.
std::optional<std::string> RawText(std::string_view raw, const char* body_end) {
  if (raw.data() + raw.size() > body_end) return std::nullopt;
  return std::string(TrimTrailingSpace(raw));
}

// The text of a `link` value, or nothing when the value is malformed.
// `body_end` is where the body as received ends in the parsed text.
std::optional<std::string> LinkText(od::value& value, const char* body_end) {
  od::json_type type;
  if (value.type().get(type)) return std::nullopt;
  switch (type) {
    case od::json_type::string: {
      std::string_view text;
      if (value.get_string().get(text)) return std::nullopt;
      return std::string(text);
    }
    case od::json_type::number:
      return NumberText(value);
    case od::json_type::boolean: {
      bool flag;
      if (value.get_bool().get(flag)) return std::nullopt;
      return std::string(flag ? "true" : "false");
    }
    case od::json_type::null: {
      bool null;
      if (value.is_null().get(null) || !null) return std::nullopt;
      return std::string();
    }
    case od::json_type::object: {
      od::object object;
      std::string_view raw;
      if (value.get_object().get(object) || object.raw_json().get(raw)) return std::nullopt;
      return RawText(raw, body_end);
    }
    case od::json_type::array: {
      od::array array;
      std::string_view raw;
      if (value.get_array().get(array) || array.raw_json().get(raw)) return std::nullopt;
      return RawText(raw, body_end);
    }
  }
  return std::nullopt;
}

// --- Walking the page ---

// The name of a member. A name without escapes (nearly every one) is read as
// it stands in the body; only a name with a backslash is unescaped. The
// reader has checked that every string of the text is closed.
simdjson::error_code MemberName(od::field& field, std::string_view& name) {
  const char* const raw = field.key().raw();
  const char* end = raw;
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '\\') return field.unescaped_key().get(name);
  name = std::string_view(raw, static_cast<std::size_t>(end - raw));
  return simdjson::SUCCESS;
}

enum class Walk { kGoOn, kFault };

// One element of `items`. An object with a `link` (the first, if there are
// several) adds it to `links` once the object has been read to its end.
Walk ReadElement(od::value& element, const char* body_end, std::vector<std::string>& links) {
  od::json_type type;
  if (element.type().get(type)) return Walk::kFault;
  if (type != od::json_type::object) return Walk::kGoOn;  // skipped by the array

  od::object object;
  if (element.get_object().get(object)) return Walk::kFault;
  std::optional<std::string> link;
  for (auto field_result : object) {
    od::field field;
    std::string_view key;
    if (std::move(field_result).get(field) || MemberName(field, key)) return Walk::kFault;
    if (key != "link" || link) continue;  // the value is skipped
    link = LinkText(field.value(), body_end);
    if (!link) return Walk::kFault;
  }
  // A fault inside the object ends the loop above with an error the next
  // step reports; only an object read to its brace gets here cleanly.
  if (link) links.push_back(std::move(*link));
  return Walk::kGoOn;
}

void ReadItems(od::value& items, const char* body_end, std::vector<std::string>& links) {
  od::json_type type;
  if (items.type().get(type) || type != od::json_type::array) return;
  od::array array;
  if (items.get_array().get(array)) return;
  for (auto element_result : array) {
    od::value element;
    if (std::move(element_result).get(element)) return;
    if (ReadElement(element, body_end, links) == Walk::kFault) return;
  }
}

}  // namespace

struct LinkReader::State {
  od::parser parser;
  std::string padded;  // the page text and simdjson's padding
};

LinkReader::LinkReader() : state_(std::make_unique<State>()) {}
LinkReader::~LinkReader() = default;

std::vector<std::string> ExtractImageLinks(std::string_view body) {
  LinkReader reader;
  return ExtractImageLinks(body, reader);
}

std::vector<std::string> ExtractImageLinks(std::string_view body, LinkReader& reader) {
  std::vector<std::string> links;
  const std::optional<PageText> text = FindPageText(body);
  if (!text) return links;

  od::parser& parser = reader.state_->parser;
  const simdjson::padded_string_view json = PadPageText(*text, reader.state_->padded);

  od::document document;
  od::object root;
  if (parser.iterate(json).get(document) || document.get_object().get(root)) return links;
  for (auto field_result : root) {
    od::field field;
    std::string_view key;
    if (std::move(field_result).get(field) || MemberName(field, key)) return links;
    if (key == "items") {
      ReadItems(field.value(), json.data() + text->body.size(), links);
      return links;
    }
  }
  return links;
}

}  // namespace imgcollect
