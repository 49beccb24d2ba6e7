// The rules of a usable response head. The wire rules added on top of
// libcurl's own live here, except four that need the transfer's view and
// are named here so that this list is whole:
//   - a header line longer than libcurl reads: libcurl ends the request
//     before the reader sees the line (Transfer::FailureOf, web_transfer.cpp,
//     gives kHeaderLineTooLong for the head, and for a trailer line);
//   - a head cut short by the connection's close: libcurl may end such a
//     request without complaint (Transfer::FailureOf: kHeadCutShort);
//   - bytes left over after a body (RFC 9112 6.3): a connection with input
//     while idle in the pool, or with bytes the TLS library holds after a
//     body its length ends, is never used again (ConnectionPool in
//     web_pool.h, Transfer::TakeBody in web_body.cpp);
//   - trailers: lines after the final head are not read (Transfer::OnHeader);
//     the body's end is judged by JudgeBodyEnd (web_body.h).
//
// libcurl hands a response head over line by line (the status line, each
// field line, the empty line that ends it) and frames the body by the same
// lines itself. A HeadReader takes each line as it arrives and says at once
// when the head cannot make a usable response; the transfer then ends the
// request there, as a transfer failure, and its connection is closed. The
// rules make sure that every head the reader lets through is framed by
// libcurl as HTTP/1.1 frames it (RFC 9112 6.3), and refuse the heads that
// libcurl 7.88 would frame otherwise or guess at:
//
//   lines        each ends with LF or CR LF; the empty line ends the head.
//                A line that begins with a CR not followed by LF: unusable
//                (libcurl would end the head there).
//   status line  "HTTP/1." digit, one space, three digits, then the end of
//                the line or a space and any reason; on an HTTP/2 connection
//                libcurl's own "HTTP/2" line. A status below 100 is none.
//   1xx          interim: another head follows. 101 switches protocols,
//                which the tool never asks for: unusable at once.
//   framing      Content-Length and Transfer-Encoding (the name exactly
//                before the colon, letter case ignored) are read for every
//                status but 1xx, 204 and 304, on HTTP/1 only:
//                - a framing field continued on a folded line: unusable;
//                - Transfer-Encoding: the one coding "chunked", else
//                  unusable (the tool decodes no other transfer coding);
//                  any in an HTTP/1.0 response: unusable. Content-Length is
//                  then ignored, and the connection carries nothing after
//                  the response (the two together can split responses);
//                - else each Content-Length value is a list of digits
//                  ("5", "5, 5"), all equal across every field, at most
//                  2^63 - 1; anything else (4x, +5, 0x5, 5 5, 5, 6, two
//                  fields of 5 and 4, 20 digits) is unusable;
//                - neither: the body ends when the connection closes.
//   line length  libcurl reads a header line of at most 100 KiB; a longer
//                one ends the request before the reader sees it
//                (kHeaderLineTooLong says so).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace imgcollect::web {

// The protocol of the connection a head came on: libcurl writes an HTTP/2
// head in HTTP/1 form, with a status line of its own making.
enum class Protocol { kHttp1, kHttp2 };

// The cause of a request that ended on a header line longer than libcurl
// reads (CURL_MAX_HTTP_HEADER, 100 KiB).
inline constexpr std::string_view kHeaderLineTooLong =
    "response header line longer than 100 KiB";

// What a final response head says. Folded field lines are joined (by one
// space) before a field is read.
struct ResponseHead {
  int status = 0;
  std::optional<std::string> location;  // the first non-empty Location
  bool gzip = false;                    // Content-Encoding: gzip (letter case ignored)
  // The length of the body that Content-Length declares where it is read:
  // HTTP/1 bodies it frames, and HTTP/2 bodies.
  std::optional<std::uint64_t> content_length;
  // False when the connection must carry no other request after this response.
  bool reusable = true;
  // An HTTP/1 body framed by chunks (Content-Length is then ignored).
  bool chunked = false;
  // An HTTP/1 body framed by neither Content-Length nor chunks: it ends when
  // the connection closes (over TLS, only a close_notify tells that end from
  // a cut: RFC 9112 9.8).
  bool ends_with_close = false;
};

class HeadReader {
 public:
  enum class Verdict {
    kMore,      // the head goes on
    kFinal,     // the line ended a final head: head() holds it
    kUnusable,  // the head cannot make a usable response: problem() says why
  };

  // Reads one raw line (its line break included) that came on a connection
  // of `protocol` (only a status line's reading depends on it). After
  // kUnusable the reader takes nothing more.
  Verdict Read(std::string_view line, Protocol protocol);

  // Whether the next line is to be a status line (its protocol matters).
  bool awaiting_status_line() const { return awaiting_status_; }
  // Whether any line came (a request answered in part is never sent again).
  bool started() const { return started_; }
  // Whether a final head is in (head() holds it).
  bool complete() const { return complete_; }
  const ResponseHead& head() const { return head_; }
  // Why the head is unusable, as the cause of a transfer failure.
  const std::string& problem() const { return problem_; }

 private:
  Verdict ReadLine(std::string_view line, Protocol protocol);
  Verdict ReadStatusLine(std::string_view line, Protocol protocol);
  Verdict TakeField();  // reads the field gathered so far and clears it
  Verdict EndHead();
  Verdict Unusable(std::string problem);
  // Whether this head's body is framed by its framing fields.
  bool Framed() const;

  ResponseHead head_;
  std::string problem_;
  bool awaiting_status_ = true;
  bool started_ = false;
  bool complete_ = false;
  bool http10_ = false;
  bool over_http2_ = false;
  std::string field_;  // the field line being read, folded lines joined
  bool field_is_framing_ = false;
  bool has_content_length_ = false;
  std::optional<std::uint64_t> length_;  // of the Content-Length fields read so far
  std::string first_length_;             // the first length, as written
  std::string length_problem_;  // the first problem of the lengths, "" when none
  std::string codings_;   // every Transfer-Encoding value, joined by ", "
  bool has_transfer_encoding_ = false;
};

}  // namespace imgcollect::web
