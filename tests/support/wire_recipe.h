// HTTP/1 responses drawn part by part, for seeded tests against image servers
// that misbehave at the byte level: a recipe (status line, fields, framing,
// content coding, redirect, pauses, cuts, bytes after the body), the raw
// bytes it sends, what a correct client makes of it, smaller recipes for
// shrinking a failure, and a printable form of the bytes.
//
// What a correct client makes of a response follows the rules of a usable
// HTTP/1 response (RFC 9112 read strictly):
// - the status line is "HTTP/1." DIGIT SP 3DIGIT, then the line end or SP and
//   a reason phrase; a status below 100 is unusable; 1xx other than 101 are
//   interim; an unrequested 101 is decided at once;
// - Content-Length and Transfer-Encoding frame the body (except for 1xx, 204
//   and 304): Transfer-Encoding must be exactly "chunked" (and never in an
//   HTTP/1.0 response), and then Content-Length is ignored and the connection
//   is not reused; without it every Content-Length value is a list of
//   1*DIGIT elements, all equal, at most 2^63-1; a framing field continued by
//   an obsolete line fold is unusable, unless the client's HTTP library
//   joins the fold before the client sees the field (Reading): the field then
//   frames by its unfolded value; neither field: the body runs until the
//   connection closes;
// - a header line longer than 100 KiB fails the attempt;
// - a chunked body that breaks the chunk syntax, a body cut before its end,
//   and a gzip body that does not decode fail the copy; Content-Encoding gzip
//   is decoded;
// - bytes after a whole body on a kept connection leave the response as it
//   is, but the connection is closed, never reused.
// Where neither those rules nor RFC 9112 fix the outcome (bare LF line ends,
// a field line without a colon, junk after a chunk size, HTTP/1.2), the
// judgement says "either": the response may give its outcome, or fail.
// An unusable head fails the attempt whoever refuses it: the client, or its
// HTTP library before the client sees the line (newer libcurl releases
// refuse "HTTP/1.1  200 OK" or "Content-Length: 0x5" themselves); the
// failure's words are not judged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace imgcollect::test::wire {

// --- The parts of a response ---

enum class StatusForm {
  // usable
  kCanonical,    // HTTP/1.1 200 OK
  kNoReason,     // HTTP/1.1 200
  kEmptyReason,  // HTTP/1.1 200 (and a space)
  kHttp10,       // HTTP/1.0 200 OK
  kTabInReason,  // HTTP/1.1 200 Fine<TAB>Indeed
  kObsText,      // a reason phrase with bytes beyond ASCII
  // either
  kMinor2,  // HTTP/1.2 200 OK
  // unusable
  kLowerCase,      // http/1.1 200 OK
  kTwoSpaces,      // HTTP/1.1  200 OK
  kLeadingSpace,   // " HTTP/1.1 200 OK"
  kNoSpaceAfter,   // HTTP/1.1 200OK
  kTabBeforeCode,  // HTTP/1.1<TAB>200 OK
  kTwoDigits,      // HTTP/1.1 20 OK
  kFourDigits,     // HTTP/1.1 2000 OK
  kBelow100,       // HTTP/1.1 099 Low
  kZero,           // HTTP/1.1 000 Zero
  kHttp2,          // HTTP/2 200 OK
  kNoMinor,        // HTTP/1. 200 OK
  kLetterInCode,   // HTTP/1.1 2x0 OK
  kNoCode,         // HTTP/1.1
};

// Extra field lines (neither framing, nor Content-Encoding, nor Location).
enum class FieldKind {
  kPlain,            // Server: ..., Content-Type: ..., X-Note: ...
  kFolded,           // X-Folded: a, continued on the next line (obsolete fold)
  kLong,             // X-Long: 40-70 KiB of value, under the 100 KiB limit
  kTooLong,          // X-Huge: a line past 100 KiB
  kConnectionClose,  // Connection: close
  kKeepAlive,        // Connection: keep-alive
  kNoColon,          // a line without a colon (either)
  kEmptyValue,       // X-Empty:
};

struct Field {
  FieldKind kind = FieldKind::kPlain;
  std::size_t size = 0;  // the value's length for kLong and kTooLong; a variant otherwise
};

enum class LengthForm {
  kNone,  // no Content-Length field
  // usable (n is the length of the body on the wire)
  kExact,         // n
  kLeadingZeros,  // 00n
  kListSame,      // n, n
  kListTight,     // n,n
  kTwoSame,       // two fields of n
  kSpaced,        // n with spaces and a tab around it
  // unusable
  kPlus,            // +n
  kSpaceInside,     // n n
  kExponent,        // ne0
  kListDiffer,      // n, n+1
  kTwoDiffer,       // n, then n-1 (n+1 for an empty body)
  kTrailingLetter,  // nx
  kHex,             // 0xn
  kHuge,            // 99999999999999999999
  kJustOver,        // 9223372036854775808
  kNegative,        // -n
  kEmpty,           // nothing
  kWord,            // abc
  kDecimal,         // n.0
  kFolded,          // "Content-Length:" then n on a folded line (n where the library unfolds)
};

enum class TransferForm {
  kNone,
  kChunked,       // chunked
  kChunkedUpper,  // CHUNKED
  // unusable
  kGzipChunked,  // gzip, chunked (the body gzipped, then chunked)
  kIdentity,     // identity (the body as it is)
  kUnknown,      // x-wire (the body as it is)
  kFolded,       // "Transfer-Encoding:" then chunked on a folded line (chunked where the
                 // library unfolds)
};

enum class ChunkForm {
  // usable
  kSingle,      // one chunk and the last chunk
  kSplit,       // three chunks
  kUpperZeros,  // sizes in upper-case hex with leading zeros
  kExtension,   // sizes with a chunk extension ("; a=b", "  ;x")
  kTrailer,     // a trailer field after the last chunk
  // either
  kJunkAfterSize,  // "5zz"
  kBareLf,         // chunk lines end in LF alone
  kLastNoCrlf,     // the last chunk without its final line end
  // broken (for a non-empty body where it says so)
  kNotHex,       // a size that starts with a letter beyond hex
  kNoDataCrlf,   // chunk data not followed by its line end
  kOverflow,     // a size of 17 hex digits
  kNegative,     // -5
  kNoLastChunk,  // data chunks, never the last chunk
};

enum class Coding {
  kIdentity,       // no Content-Encoding
  kGzip,           // Content-Encoding: gzip, gzipped body
  kGzipUpper,      // Content-Encoding: GZIP, gzipped body
  kNamedIdentity,  // Content-Encoding: identity, body as it is
  kNotGzip,        // Content-Encoding: gzip, a body that is not gzip (broken)
  kTruncated,      // Content-Encoding: gzip, the gzip data cut in half (broken)
};

enum class LocationForm {
  kNone,
  kAbsolute,        // http://127.0.0.1:port/w/<link>/to-<n>
  kPath,            // /w/<link>/to-<n>
  kRelative,        // to-<n>
  kSchemeRelative,  // //127.0.0.1:port/w/<link>/to-<n>
  kFragment,        // /w/<link>/to-<n>#part
  kDots,            // ../<link>/./to-<n>
  kQuery,           // to-<n>?size=big
  kUnparsable,      // http://[::1/x
};

enum class Extras {
  kNone,
  kResponse,  // a whole response of its own (200, "POISON...")
  kJunk,      // bytes that are no response
};

enum class CutKind { kClose, kReset };

// A pause before byte `at` is sent: short (well under the time limit) or a
// hang (longer than the limit).
struct Pause {
  std::size_t at = 0;
  bool hang = false;
  std::chrono::milliseconds duration{0};  // for a short pause
};

// The connection ends before byte `at`: closed, or reset after a short pause.
struct Cut {
  std::size_t at = 0;
  CutKind kind = CutKind::kClose;
};

struct Recipe {
  std::uint32_t id = 0;      // names its bodies
  std::vector<int> interim;  // interim heads before the final one (100, 103)
  StatusForm status = StatusForm::kCanonical;
  int code = 200;
  std::vector<Field> fields;
  LengthForm length = LengthForm::kExact;
  TransferForm transfer = TransferForm::kNone;
  ChunkForm chunks = ChunkForm::kSingle;
  Coding coding = Coding::kIdentity;
  LocationForm location = LocationForm::kNone;
  bool bare_lf = false;       // head lines end in LF alone
  std::string body;           // the content, before coding and framing
  std::vector<Pause> pauses;  // at increasing offsets
  std::optional<Cut> cut;
  Extras extras = Extras::kNone;
  bool close_at_end = false;  // the server closes once all is sent
};

// Where a recipe is played: what its Location values name.
struct Place {
  int port = 0;
  int link = 0;   // the link's number: its path is /w/<link>/i.jpg
  int index = 0;  // the recipe's place among the link's recipes
};

// The bytes of a recipe and where its parts end.
struct Wire {
  std::string bytes;  // head, body and any bytes after it
  std::size_t first_line_end = 0;
  std::size_t head_end = 0;  // after the blank line of the final head
  std::size_t body_end = 0;  // after the body (its framing included)
};

Wire Compile(const Recipe& recipe, const Place& place);

// The path and the 200 body that a redirect of recipe `index` of `link` leads to.
std::string TargetPath(int link, int index);
std::string TargetBody(int link, int index);

// --- What a correct client makes of it ---

enum class Verdict {
  kWhole,        // a 200 whose body comes whole: stored, as `stored`
  kBroken,       // a 200 whose body fails: a failed copy, retried
  kFinal,        // a final status other than 200: skipped with `status`
  kFollow,       // a redirect to follow: the target's body is stored
  kBadLocation,  // a redirect whose Location cannot be parsed: a transfer failure
  kUnusable,     // a transfer failure, decided once the head is in
  kUpgrade,      // an unrequested 101: decided at once (failure, or status 101)
  kNoHead,       // the head never comes whole (cut, or a hang): a transfer failure
};

struct Judgement {
  Verdict verdict = Verdict::kWhole;
  int status = 0;             // kFinal: the status sent
  std::string stored;         // kWhole, kFollow: the bytes the file must hold
  bool either = false;        // a failure (any kind) is allowed too
  bool may_time_out = false;  // a transfer failure may be a timeout
  bool closes = false;        // no request may follow on its connection
  std::string why;            // what made the verdict
  std::string closes_why;     // what closes the connection
};

// How the HTTP library under the client reads field lines before the client
// sees them.
struct Reading {
  // An obsolete line fold is replaced by one space (RFC 9112 5.2), so the
  // client gets "Transfer-Encoding:\r\n chunked" as "Transfer-Encoding:
  // chunked", and cannot tell it was folded.
  bool unfolds = false;
};

Judgement Judge(const Recipe& recipe, const Place& place, const Wire& wire,
                const Reading& reading);

const char* VerdictName(Verdict verdict);

// --- Drawing and shrinking ---

// The longest short pause drawn; a recipe holds at most three of them.
inline constexpr std::chrono::milliseconds kLongestShortPause{80};

// A recipe drawn from `random`, with `id` naming its bodies, to be played at
// `place`.
Recipe Draw(std::mt19937& random, std::uint32_t id, const Place& place);

// `recipe` with the parts that do not fit together dropped: pauses and cuts
// outside head and body, a cut before the end of the first line (a client
// may send the request again on a fresh connection when a reused one ends
// before a whole line came, which would make two requests of one attempt), a
// cut inside a body that runs until the connection closes, pauses after the
// cut, more than one hang, bytes after a body that runs until the close or
// after a cut.
Recipe Normalize(Recipe recipe, const Place& place);

// Simpler recipes, each one step away from `recipe` and smaller by a measure
// that every step lowers (so shrinking ends), the boldest first.
std::vector<Recipe> Simpler(const Recipe& recipe, const Place& place);

// --- Printing ---

// The bytes as they are sent, escaped, with pauses, cut and end marked, long
// runs of one byte shortened.
std::string Show(const Recipe& recipe, const Place& place);

}  // namespace imgcollect::test::wire
