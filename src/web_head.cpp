#include "web_head.h"

#include <limits>

#include "common/text.h"
#include "web_quote.h"

namespace imgcollect::web {
namespace {

// What surrounds a field's value, and what ends a line.
constexpr std::string_view kBlank = " \t";

std::string_view TrimBlank(std::string_view text) {
  return TrimEnd(TrimStart(text, kBlank), kWhitespace);
}

// The line without its line break (LF, or CR LF).
std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A server's text inside a cause: quoted, and cut where it is long.
constexpr std::size_t kQuotedLimit = 64;
std::string QuotedPart(std::string_view text) {
  if (text.size() <= kQuotedLimit) return Quote(text);
  return Quote(text.substr(0, kQuotedLimit)) + "...";
}

// The status of a status line as `protocol` writes it, or nothing when the
// line is not one: the version, one space, three digits, then the end or a
// space.
std::optional<int> StatusOf(std::string_view line, Protocol protocol, bool& http10) {
  std::string_view rest = line;
  if (protocol == Protocol::kHttp2) {
    if (rest.substr(0, 7) != "HTTP/2 ") return std::nullopt;
    rest.remove_prefix(7);
  } else {
    if (rest.size() < 9 || rest.substr(0, 7) != "HTTP/1." || !IsDigit(rest[7]) || rest[8] != ' ') {
      return std::nullopt;
    }
    http10 = rest[7] == '0';
    rest.remove_prefix(9);
  }
  if (rest.size() < 3 || !IsDigit(rest[0]) || !IsDigit(rest[1]) || !IsDigit(rest[2])) {
    return std::nullopt;
  }
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  const int status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  if (status < 100) return std::nullopt;
  return status;
}

// Reads a Content-Length value into `length` (the value of the fields read
// before, if any, first written as `first`): a list of digits, all equal.
// Gives what is wrong with it, or "" when nothing is.
std::string ReadLength(std::string_view value, std::optional<std::uint64_t>& length,
                       std::string& first) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::string_view rest = value;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view element = TrimBlank(rest.substr(0, comma));
    std::uint64_t number = 0;
    for (const char c : element) {
      if (!IsDigit(c)) return "invalid Content-Length " + QuotedPart(value);
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (number > (kMax - digit) / 10) return "Content-Length " + QuotedPart(value) + " too large";
      number = number * 10 + digit;
    }
    if (element.empty()) return "invalid Content-Length " + QuotedPart(value);
    if (length && *length != number) {
      return "differing Content-Length values " + QuotedPart(first) + " and " + QuotedPart(element);
    }
    if (!length) first.assign(element);
    length = number;
    if (comma == std::string_view::npos) return {};
    rest.remove_prefix(comma + 1);
  }
}

// Whether a Transfer-Encoding list is the one coding "chunked" (empty list
// elements are nothing, as a list allows).
bool OnlyChunked(std::string_view codings) {
  int chunked = 0;
  for (;;) {
    const std::size_t comma = codings.find(',');
    const std::string_view coding = TrimBlank(codings.substr(0, comma));
    if (!coding.empty()) {
      if (!EqualsIgnoringAsciiCase(coding, "chunked")) return false;
      ++chunked;
    }
    if (comma == std::string_view::npos) return chunked == 1;
    codings.remove_prefix(comma + 1);
  }
}

bool IsFramingName(std::string_view name) {
  return EqualsIgnoringAsciiCase(name, "Content-Length") ||
         EqualsIgnoringAsciiCase(name, "Transfer-Encoding");
}

}  // namespace

HeadReader::Verdict HeadReader::Unusable(std::string problem) {
  problem_ = std::move(problem);
  return Verdict::kUnusable;
}

bool HeadReader::Framed() const {
  const int s = head_.status;
  return !over_http2_ && s >= 200 && s != 204 && s != 304;
}

HeadReader::Verdict HeadReader::Read(std::string_view line, Protocol protocol) {
  started_ = true;
  const Verdict verdict = ReadLine(line, protocol);
  if (verdict == Verdict::kFinal) complete_ = true;
  return verdict;
}

HeadReader::Verdict HeadReader::ReadLine(std::string_view line, Protocol protocol) {
  if (!problem_.empty()) return Verdict::kUnusable;
  if (awaiting_status_) return ReadStatusLine(line, protocol);
  if (line == "\r\n" || line == "\n") {
    if (Verdict taken = TakeField(); taken == Verdict::kUnusable) return taken;
    return EndHead();
  }
  if (line.empty() || line.front() == '\r') {
    // libcurl ends a head at any line that begins with a CR; a CR not
    // followed by LF belongs nowhere in a head (RFC 9112 2.2).
    return Unusable("bare CR in the response head");
  }
  const std::string_view text = WithoutLineEnd(line);
  if (text.front() == ' ' || text.front() == '\t') {
    // A folded line goes on with the field before it, joined by one space.
    if (field_is_framing_) {
      return Unusable(std::string(TrimBlank(field_.substr(0, field_.find(':')))) +
                      " folded over several lines");
    }
    if (!field_.empty()) field_.append(" ").append(TrimBlank(text));
    return Verdict::kMore;
  }
  if (Verdict taken = TakeField(); taken == Verdict::kUnusable) return taken;
  field_.assign(text);
  field_is_framing_ = Framed() && IsFramingName(field_.substr(0, field_.find(':')));
  return Verdict::kMore;
}

HeadReader::Verdict HeadReader::ReadStatusLine(std::string_view line, Protocol protocol) {
  const std::string_view text = WithoutLineEnd(line);
  head_ = ResponseHead{};
  has_content_length_ = false;
  length_.reset();
  length_problem_.clear();
  codings_.clear();
  has_transfer_encoding_ = false;
  over_http2_ = protocol == Protocol::kHttp2;
  http10_ = false;
  const std::optional<int> status = StatusOf(text, protocol, http10_);
  if (!status) return Unusable("malformed status line " + QuotedPart(text));
  if (*status == 101) return Unusable("switch of protocols (status 101) that was not asked for");
  head_.status = *status;
  awaiting_status_ = false;
  return Verdict::kMore;
}

HeadReader::Verdict HeadReader::TakeField() {
  const std::string_view line = field_;
  const bool framing = field_is_framing_;
  field_is_framing_ = false;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    field_.clear();
    return Verdict::kMore;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimBlank(line.substr(colon + 1));
  Verdict verdict = Verdict::kMore;
  if (EqualsIgnoringAsciiCase(name, "Location")) {
    if (!head_.location && !value.empty()) head_.location = std::string(value);
  } else if (EqualsIgnoringAsciiCase(name, "Content-Encoding")) {
    if (!head_.gzip) head_.gzip = EqualsIgnoringAsciiCase(value, "gzip");
  } else if (framing && EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) {
    if (http10_) {
      verdict = Unusable("Transfer-Encoding in an HTTP/1.0 response");
    } else {
      if (has_transfer_encoding_) codings_ += ", ";
      codings_ += value;
      has_transfer_encoding_ = true;
    }
  } else if (framing || (over_http2_ && EqualsIgnoringAsciiCase(name, "content-length"))) {
    // Content-Length: its problem counts only without Transfer-Encoding. Over
    // HTTP/2 the frames frame the body, and nghttp2 holds them to the length.
    has_content_length_ = true;
    if (length_problem_.empty()) length_problem_ = ReadLength(value, length_, first_length_);
  }
  field_.clear();
  return verdict;
}

HeadReader::Verdict HeadReader::EndHead() {
  if (head_.status < 200) {  // an interim head: another follows
    awaiting_status_ = true;
    return Verdict::kMore;
  }
  if (has_transfer_encoding_) {
    if (!OnlyChunked(codings_)) {
      return Unusable("unsupported Transfer-Encoding " + QuotedPart(codings_));
    }
    // The chunks frame the body; a Content-Length beside them is ignored, and
    // the connection is not trusted with another response.
    head_.chunked = true;
    if (has_content_length_) head_.reusable = false;
  } else if (!length_problem_.empty()) {
    return Unusable(std::move(length_problem_));
  } else {
    head_.content_length = length_;
    head_.ends_with_close = Framed() && !length_;
  }
  awaiting_status_ = true;
  return Verdict::kFinal;
}

}  // namespace imgcollect::web
