/*
 * Builds HTTP/1.x responses, sound and malformed, from recipes and works out what a client should
 * make of them. Draw picks a recipe at random, Compile turns it into bytes and marks where the
 * first line, the head and the body end, Judge derives the expected outcome from recipe and
 * offsets, Simpler proposes cheaper variants and Show prints one. Pauses and cuts are byte offsets
 * into the compiled bytes, so a recipe that has been changed must go through Normalize before its
 * delivery makes sense again. Several rules compare enumerators by order or draw from a range of
 * them, so the order in which the enums are declared is part of the logic.
 */
#include "support/wire_recipe.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include "support/gzip.h"

namespace imgcollect::test::wire {
namespace {

using std::chrono::milliseconds;
// Larger than any byte offset, so a delivery that nothing stops passes every test of the kind stop
// >= offset.
constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
// The longest header line a client must take.
constexpr std::size_t kHeaderLineLimit = 100 * 1024;

// How a part stands under the rules of a usable response.
enum class Use { kUsable, kEither, kUnusable };

// --- Status lines ---

std::string StatusLine(StatusForm form, int code) {
  // The code is taken to have three digits: 200 becomes 20, 2000 or 2x0 in the damaged forms, and
  // substr(2) would throw for a single digit. The forms for 099 and 000 ignore the code.
  const std::string c = std::to_string(code);
  switch (form) {
    case StatusForm::kCanonical:
      return "HTTP/1.1 " + c + " OK";
    case StatusForm::kNoReason:
      return "HTTP/1.1 " + c;
    case StatusForm::kEmptyReason:
      return "HTTP/1.1 " + c + " ";
    case StatusForm::kHttp10:
      return "HTTP/1.0 " + c + " OK";
    case StatusForm::kTabInReason:
      return "HTTP/1.1 " + c + " Fine\tIndeed";
    case StatusForm::kObsText:
      return "HTTP/1.1 " + c + " Tr\xE8s bien";
    case StatusForm::kMinor2:
      return "HTTP/1.2 " + c + " OK";
    case StatusForm::kLowerCase:
      return "http/1.1 " + c + " OK";
    case StatusForm::kTwoSpaces:
      return "HTTP/1.1  " + c + " OK";
    case StatusForm::kLeadingSpace:
      return " HTTP/1.1 " + c + " OK";
    case StatusForm::kNoSpaceAfter:
      return "HTTP/1.1 " + c + "OK";
    case StatusForm::kTabBeforeCode:
      return "HTTP/1.1\t" + c + " OK";
    case StatusForm::kTwoDigits:
      return "HTTP/1.1 " + c.substr(0, 2) + " OK";
    case StatusForm::kFourDigits:
      return "HTTP/1.1 " + c + "0 OK";
    case StatusForm::kBelow100:
      return "HTTP/1.1 099 Low";
    case StatusForm::kZero:
      return "HTTP/1.1 000 Zero";
    case StatusForm::kHttp2:
      return "HTTP/2 " + c + " OK";
    case StatusForm::kNoMinor:
      return "HTTP/1. " + c + " OK";
    case StatusForm::kLetterInCode:
      return "HTTP/1.1 " + c.substr(0, 1) + "x" + c.substr(2) + " OK";
    case StatusForm::kNoCode:
      return "HTTP/1.1";
  }
  return "HTTP/1.1 " + c + " OK";
}

Use StatusUse(StatusForm form) {
  // Relies on the enum's order: whatever is declared up to kObsText counts as usable, and a new
  // form placed after it becomes unusable unless it is named here.
  if (form <= StatusForm::kObsText) return Use::kUsable;
  if (form == StatusForm::kMinor2) return Use::kEither;  // a higher minor version: SHOULD, not MUST
  return Use::kUnusable;
}

bool IsRedirectCode(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// --- Framing ---

Use LengthUse(LengthForm form) {
  // Also goes by the enum's order, with kSpaced as the last usable form. Judge tests for kNone and
  // for a folded field itself before it relies on this answer.
  if (form <= LengthForm::kSpaced) return Use::kUsable;
  return Use::kUnusable;
}

// The values of the Content-Length fields, one per field.
std::vector<std::string> LengthValues(LengthForm form, std::size_t n) {
  // Here n is the number of body bytes on the wire, after content coding and chunking, not the
  // size of the recipe's body.
  const std::string v = std::to_string(n);
  switch (form) {
    case LengthForm::kNone:
      return {};
    case LengthForm::kExact:
      return {v};
    case LengthForm::kLeadingZeros:
      return {"00" + v};
    case LengthForm::kListSame:
      return {v + ", " + v};
    case LengthForm::kListTight:
      return {v + "," + v};
    case LengthForm::kTwoSame:
      return {v, v};
    case LengthForm::kSpaced:
      return {"  " + v + " \t"};
    case LengthForm::kPlus:
      return {"+" + v};
    case LengthForm::kSpaceInside:
      return {v + " " + v};
    case LengthForm::kExponent:
      return {v + "e0"};
    case LengthForm::kListDiffer:
      return {v + ", " + std::to_string(n + 1)};
    case LengthForm::kTwoDiffer:
      // The second value is one less, or one more for an empty body, since 0 - 1 would wrap: 5
      // gives 5 and 4, 0 gives 0 and 1.
      return {v, std::to_string(n > 0 ? n - 1 : n + 1)};
    case LengthForm::kTrailingLetter:
      return {v + "x"};
    case LengthForm::kHex:
      return {"0x" + v};
    case LengthForm::kHuge:
      // Too large even for an unsigned 64-bit integer.
      return {"99999999999999999999"};
    case LengthForm::kJustOver:
      // This is 2^63, one more than a signed 64-bit integer can hold.
      return {"9223372036854775808"};
    case LengthForm::kNegative:
      return {"-" + v};
    case LengthForm::kEmpty:
      // One field with nothing in it, unlike kNone, whose empty list writes no field at all.
      return {""};
    case LengthForm::kWord:
      return {"abc"};
    case LengthForm::kDecimal:
      return {v + ".0"};
    case LengthForm::kFolded:
      return {v};  // written on a folded line
  }
  return {v};
}

bool Chunked(TransferForm form) {
  // The forms whose body really is cut into chunks. Identity and the unknown coding only name
  // something in the header, and their body goes out as it is.
  return form == TransferForm::kChunked || form == TransferForm::kChunkedUpper ||
         form == TransferForm::kGzipChunked || form == TransferForm::kFolded;
}

std::string TransferValue(TransferForm form) {
  switch (form) {
    case TransferForm::kChunked:
      return "chunked";
    case TransferForm::kChunkedUpper:
      return "CHUNKED";
    case TransferForm::kGzipChunked:
      return "gzip, chunked";
    case TransferForm::kIdentity:
      return "identity";
    case TransferForm::kUnknown:
      return "x-wire";
    // Compile does not get here: it skips kNone and writes the folded field itself.
    default:
      return "chunked";
  }
}

Use ChunkUse(ChunkForm form, std::size_t size) {
  switch (form) {
    case ChunkForm::kJunkAfterSize:
    case ChunkForm::kBareLf:
    case ChunkForm::kLastNoCrlf:
      return Use::kEither;
    case ChunkForm::kNotHex:
    case ChunkForm::kOverflow:
    case ChunkForm::kNegative:
    case ChunkForm::kNoLastChunk:
      return Use::kUnusable;
    case ChunkForm::kNoDataCrlf:
      return size > 0 ? Use::kUnusable : Use::kUsable;
    default:
      return Use::kUsable;
  }
}

std::string Hex(std::size_t n, bool upper = false) {
  char text[32];
  std::snprintf(text, sizeof text, upper ? "%zX" : "%zx", n);
  return text;
}

// `data` as a chunked body in `form`.
std::string Chunk(const std::string& data, ChunkForm form) {
  const std::string crlf = form == ChunkForm::kBareLf ? "\n" : "\r\n";
  std::vector<std::string> pieces;
  if (form == ChunkForm::kSplit) {
    // The last piece takes the remainder: 10 bytes split into 3, 3 and 4, while 2 bytes give 0, 0
    // and 2, of which the empty ones are skipped below.
    const std::size_t third = data.size() / 3;
    pieces = {data.substr(0, third), data.substr(third, third), data.substr(2 * third)};
  } else {
    pieces = {data};
  }
  std::string out;
  for (const std::string& piece : pieces) {
    // A chunk of size 0 is the last chunk and would end the body early. Empty data therefore
    // yields no chunk here, and only the ending below is written.
    if (piece.empty()) continue;
    std::string size = Hex(piece.size());
    switch (form) {
      case ChunkForm::kUpperZeros:
        size = "000" + Hex(piece.size(), true);
        break;
      case ChunkForm::kExtension:
        size += "; a=b";
        break;
      case ChunkForm::kJunkAfterSize:
        size += "zz";
        break;
      case ChunkForm::kNotHex:
        size = "g" + size;
        break;
      case ChunkForm::kOverflow:
        // A 1 and sixteen zeros in hex is 2^64, one more than 64 bits can hold.
        size = "1" + std::string(16, '0');
        break;
      case ChunkForm::kNegative:
        size = "-" + size;
        break;
      default:
        break;
    }
    // Without the line end, the next size line follows directly on the data.
    out += size + crlf + piece + (form == ChunkForm::kNoDataCrlf ? "" : crlf);
  }
  switch (form) {
    case ChunkForm::kNoLastChunk:
      return out;
    case ChunkForm::kLastNoCrlf:
      // The size line of the last chunk is there, but the empty line that ends the trailer section
      // is not.
      return out + "0" + crlf;
    case ChunkForm::kTrailer:
      return out + "0" + crlf + "X-Trailer: done" + crlf + crlf;
    case ChunkForm::kExtension:
      return out + "0 ;x" + crlf + crlf;
    case ChunkForm::kUpperZeros:
      return out + "000" + crlf + crlf;
    case ChunkForm::kNotHex:
      // With empty data the loop wrote no chunk that could carry the fault, so the last chunk's
      // size has to carry it. The overflowing and negative forms below do the same.
      if (data.empty()) return "g0" + crlf + crlf;  // the only size line is the bad one
      return out + "0" + crlf + crlf;
    case ChunkForm::kOverflow:
      if (data.empty()) return "1" + std::string(16, '0') + crlf;
      return out + "0" + crlf + crlf;
    case ChunkForm::kNegative:
      if (data.empty()) return "-0" + crlf + crlf;
      return out + "0" + crlf + crlf;
    default:
      return out + "0" + crlf + crlf;
  }
}

// The body after content coding.
std::string Coded(const Recipe& recipe) {
  switch (recipe.coding) {
    case Coding::kGzip:
    case Coding::kGzipUpper:
      return Gzip(recipe.body);
    case Coding::kNotGzip:
      // The prefix keeps these bytes from looking like a gzip header, and makes the body non-empty
      // even when the recipe's is empty.
      return "plain:" + recipe.body;
    case Coding::kTruncated: {
      const std::string packed = Gzip(recipe.body);
      // Half of the stream always lacks the gzip trailer with its checksum and length, so a
      // decoder can tell that the end is missing.
      return packed.substr(0, packed.size() / 2);
    }
    default:
      return recipe.body;
  }
}

// These two statuses end with their head, whatever the framing fields say. The 101 also has no
// body of its own but is handled apart, since bytes follow it.
bool Bodyless(int code) { return code == 204 || code == 304; }

bool HasField(const Recipe& recipe, FieldKind kind) {
  return std::any_of(recipe.fields.begin(), recipe.fields.end(),
                     [kind](const Field& f) { return f.kind == kind; });
}

std::string FieldLine(const Field& field, const std::string& eol) {
  // The size of a field means something else for each kind: it picks one of three lines for
  // kPlain, tab or space for kFolded, and is the number of value bytes for the long ones.
  switch (field.kind) {
    case FieldKind::kPlain: {
      static constexpr const char* kLines[] = {"Server: wire/1.0", "Content-Type: image/jpeg",
                                               "X-Note: plain note"};
      return kLines[field.size % 3] + eol;
    }
    case FieldKind::kFolded:
      // An odd size folds with a tab, an even one with a space; either marks the line as a
      // continuation of the one before.
      return "X-Folded: first" + eol + (field.size % 2 ? "\t" : " ") + "second part" + eol;
    case FieldKind::kLong:
      return "X-Long: " + std::string(field.size, 'a') + eol;
    case FieldKind::kTooLong:
      return "X-Huge: " + std::string(field.size, 'b') + eol;
    case FieldKind::kConnectionClose:
      return "Connection: close" + eol;
    case FieldKind::kKeepAlive:
      return "Connection: keep-alive" + eol;
    case FieldKind::kNoColon:
      return "NoColonHere" + eol;
    case FieldKind::kEmptyValue:
      return "X-Empty:" + eol;
  }
  return eol;
}

std::string LocationValue(LocationForm form, const Place& place) {
  // All forms but the unparsable one and the default are meant to reach TargetPath(link, index).
  // For link 7 and index 3, to-3 and ../7/./to-3 both resolve to /w/7/to-3, provided that the
  // redirecting request was itself for a path directly under /w/7/.
  const std::string host = "127.0.0.1:" + std::to_string(place.port);
  const std::string index = std::to_string(place.index);
  switch (form) {
    case LocationForm::kAbsolute:
      return "http://" + host + TargetPath(place.link, place.index);
    case LocationForm::kPath:
      return TargetPath(place.link, place.index);
    case LocationForm::kRelative:
      return "to-" + index;
    case LocationForm::kSchemeRelative:
      return "//" + host + TargetPath(place.link, place.index);
    case LocationForm::kFragment:
      return TargetPath(place.link, place.index) + "#part";
    case LocationForm::kDots:
      return "../" + std::to_string(place.link) + "/./to-" + index;
    case LocationForm::kQuery:
      return "to-" + index + "?size=big";
    case LocationForm::kUnparsable:
      // The bracket that opens the IPv6 address is never closed, so no host can be read from it.
      return "http://[::1/x";
    default:
      return "";
  }
}

std::string ExtraBytes(const Recipe& recipe) {
  switch (recipe.extras) {
    case Extras::kResponse: {
      // The id makes leaked bytes traceable: recipe 12 sends POISON12 with length 8. Since this is
      // a complete response, a client that wrongly reuses the connection could take it for the
      // answer to its next request.
      const std::string poison = "POISON" + std::to_string(recipe.id);
      return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(poison.size()) + "\r\n\r\n" +
             poison;
    }
    case Extras::kJunk:
      return "junk-" + std::to_string(recipe.id);
    case Extras::kNone:
      break;
  }
  return "";
}

// Whether the body runs until the connection closes.
bool UntilClose(const Recipe& recipe) {
  // Looks only at what the recipe declares. A malformed length or an unknown transfer coding still
  // counts as declared framing, so such a body does not run until the close.
  return !Bodyless(recipe.code) && recipe.code != 101 && recipe.transfer == TransferForm::kNone &&
         recipe.length == LengthForm::kNone;
}

}  // namespace

std::string TargetPath(int link, int index) {
  // Link 7 and index 3 give /w/7/to-3; the relative forms in LocationValue depend on this layout.
  return "/w/" + std::to_string(link) + "/to-" + std::to_string(index);
}

std::string TargetBody(int link, int index) {
  // Judge expects this text as the stored body once a redirect has been followed, so whatever
  // serves TargetPath must answer with exactly this.
  return "target of " + std::to_string(link) + "/" + std::to_string(index);
}

Wire Compile(const Recipe& recipe, const Place& place) {
  const std::string eol = recipe.bare_lf ? "\n" : "\r\n";
  Wire wire;
  std::string& out = wire.bytes;
  for (const int code : recipe.interim) {
    out += StatusLine(StatusForm::kCanonical, code) + eol;
    if (code == 103) out += "Link: </style.css>; rel=preload" + eol;
    out += eol;
  }
  out += StatusLine(recipe.status, recipe.code) + eol;
  // The search starts at the first byte, so with an interim response this is the end of the
  // interim's status line, not of the final one. For HTTP/1.1 200 OK with CRLF it is 15 + 2 = 17.
  wire.first_line_end = out.find(eol) + eol.size();

  std::string body;
  if (recipe.code == 101) {
    out += "Upgrade: wire" + eol + "Connection: Upgrade" + eol;
    // What follows the 101 is a complete 200 response that counts as its body here. The framing,
    // coding and Location fields further down are left out for a 101.
    body = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(recipe.body.size()) + "\r\n\r\n" +
           recipe.body;
  } else if (!Bodyless(recipe.code)) {
    // The body is finished before the head because Content-Length needs its final size. The order
    // is that of the protocol: content coding first, then the gzip transfer coding, then chunks
    // around the result.
    body = Coded(recipe);
    if (recipe.transfer == TransferForm::kGzipChunked) body = Gzip(body);
    if (Chunked(recipe.transfer)) body = Chunk(body, recipe.chunks);
  }
  for (const Field& field : recipe.fields) out += FieldLine(field, eol);
  if (recipe.code != 101) {
    if (recipe.transfer == TransferForm::kFolded) {
      out += "Transfer-Encoding:" + eol + " chunked" + eol;
    } else if (recipe.transfer != TransferForm::kNone) {
      out += "Transfer-Encoding: " + TransferValue(recipe.transfer) + eol;
    }
    // A form may ask for no field, one or two. The size is that of the coded body, and 0 for a
    // status without a body.
    for (const std::string& value : LengthValues(recipe.length, body.size())) {
      if (recipe.length == LengthForm::kFolded) {
        out += "Content-Length:" + eol + " " + value + eol;
      } else {
        out += "Content-Length:" + (value.empty() ? "" : " " + value) + eol;
      }
    }
    switch (recipe.coding) {
      case Coding::kGzip:
      case Coding::kNotGzip:
      case Coding::kTruncated:
        out += "Content-Encoding: gzip" + eol;
        break;
      case Coding::kGzipUpper:
        out += "Content-Encoding: GZIP" + eol;
        break;
      case Coding::kNamedIdentity:
        out += "Content-Encoding: identity" + eol;
        break;
      default:
        break;
    }
    if (recipe.location != LocationForm::kNone) {
      out += "Location: " + LocationValue(recipe.location, place) + eol;
    }
  }
  out += eol;
  wire.head_end = out.size();
  out += body;
  wire.body_end = out.size();
  // Extra bytes come after body_end and so move none of the offsets. A valid cut lies before
  // body_end, so with one they would never be sent.
  if (!recipe.cut) out += ExtraBytes(recipe);
  return wire;
}

// Follows the response in the order a client meets it: whether the head arrives, the status line,
// header lines, a 101, the framing, then redirect, status and body. The first rule that settles
// the matter returns, so moving a check changes the verdict of recipes with several faults.
// Besides the verdict it collects whether the connection has to be closed, whether a time-out is
// acceptable and whether the client may decide either way.
Judgement Judge(const Recipe& recipe, const Place& place, const Wire& wire,
                const Reading& reading) {
  Judgement j;
  std::size_t stop = kNowhere;  // where delivery stops: the first hang or the cut
  bool stop_is_hang = false;
  for (const Pause& pause : recipe.pauses) {
    if (pause.hang && pause.at < stop) {
      stop = pause.at;
      stop_is_hang = true;
    }
  }
  // A stop at offset n means that n bytes are delivered. The earliest one counts, since nothing
  // after it reaches the client.
  if (recipe.cut && recipe.cut->at < stop) {
    stop = recipe.cut->at;
    stop_is_hang = false;
  }
  // Returns a copy of j as it stands, so closes, stored, status and the flags have to be set
  // before this is called.
  const auto verdict = [&j](Verdict v, std::string why) {
    j.verdict = v;
    j.why = std::move(why);
    return j;
  };
  const auto closes = [&j](const char* why) {
    // The first reason is kept; later ones do not replace it.
    if (!j.closes) j.closes_why = why;
    j.closes = true;
  };
  // A stop exactly at head_end still delivers the whole head and is judged as a fault of the body,
  // if there is one.
  if (stop < wire.head_end) {
    j.may_time_out = stop_is_hang;
    closes("the head never came whole");
    return verdict(Verdict::kNoHead, stop_is_hang ? "the server hangs before the head is whole"
                                                  : "the connection ends before the head is whole");
  }

  // The head is whole.
  const Use status_use = StatusUse(recipe.status);
  j.either = status_use == Use::kEither || recipe.bare_lf || HasField(recipe, FieldKind::kNoColon);
  j.may_time_out = j.either;  // a client may not see the head end where this one does
  const auto unusable = [&](std::string why) {
    closes("unusable");
    return verdict(Verdict::kUnusable, std::move(why));
  };
  if (status_use == Use::kUnusable) return unusable("the status line is not HTTP/1.x SP 3DIGIT");
  for (const Field& field : recipe.fields) {
    if (field.kind != FieldKind::kLong && field.kind != FieldKind::kTooLong) continue;
    // X-Long and X-Huge have names of equal length, so one measure of 8 bytes plus the value
    // serves both.
    const std::size_t line = std::string_view("X-Long: ").size() + field.size;
    if (line > kHeaderLineLimit + 2) return unusable("a header line past 100 KiB");
    // With the limit of 102400, values of 102390 to 102394 bytes fall into this band and longer
    // ones were refused above. Draw stays clear of it, but Simpler can land in it: 117017 less an
    // eighth is 102390.
    if (line + 2 >= kHeaderLineLimit) {  // at the limit: counted with or without its line end
      j.either = true;
      j.may_time_out = true;
    }
  }
  if (recipe.code == 101) {
    closes("an unrequested 101");
    return verdict(Verdict::kUpgrade, "an unrequested 101");
  }
  const bool http10 = recipe.status == StatusForm::kHttp10;
  bool chunked = false;
  const bool until_close = UntilClose(recipe);
  // A folded framing field that the library joins frames by its joined value.
  const TransferForm transfer = reading.unfolds && recipe.transfer == TransferForm::kFolded
                                    ? TransferForm::kChunked
                                    : recipe.transfer;
  const LengthForm length = reading.unfolds && recipe.length == LengthForm::kFolded
                                ? LengthForm::kExact
                                : recipe.length;
  if (!Bodyless(recipe.code)) {
    // Reached only when the reading does not join folded lines; otherwise the form was mapped to
    // plain chunked above.
    if (transfer == TransferForm::kFolded) {
      return unusable("Transfer-Encoding continued on a folded line");
    }
    if (transfer != TransferForm::kNone) {
      if (transfer != TransferForm::kChunked && transfer != TransferForm::kChunkedUpper) {
        return unusable("Transfer-Encoding is not exactly chunked");
      }
      if (http10) return unusable("Transfer-Encoding in an HTTP/1.0 response");
      chunked = true;
      // Chunked framing wins and the length is ignored, even a malformed one, but the connection
      // may not be used again.
      if (length != LengthForm::kNone) closes("Transfer-Encoding with Content-Length");
    } else if (length == LengthForm::kFolded) {
      return unusable("Content-Length continued on a folded line");
    } else if (length != LengthForm::kNone && LengthUse(length) == Use::kUnusable) {
      return unusable("Content-Length is not one valid length");
    }
  } else if (transfer != TransferForm::kNone ||
             (length != LengthForm::kNone && LengthUse(length) == Use::kUnusable)) {
    // The body is known to be empty without these fields, so a client may ignore the odd ones or
    // refuse the response.
    j.either = true;  // framing fields of a response without a body
  }
  // Bytes after a body that a Content-Length ends stay on the connection
  // (the client reads no further than the length). After an empty body or
  // the last chunk, a client reads on as far as the bytes came, and may drop
  // what came after the end (RFC 9112 6.3): it then need not close.
  const bool read_to_its_length = !Bodyless(recipe.code) && !until_close &&
                                  transfer == TransferForm::kNone &&
                                  wire.body_end > wire.head_end;
  if (recipe.extras != Extras::kNone && !recipe.cut && read_to_its_length) {
    closes("bytes after the body");
  }
  if (HasField(recipe, FieldKind::kConnectionClose)) closes("Connection: close");
  // HTTP/1.0 closes by default and stays open only when keep-alive is stated.
  if (http10 && !HasField(recipe, FieldKind::kKeepAlive)) closes("HTTP/1.0 without keep-alive");
  if (until_close) closes("a body until the connection closes");
  if (stop < wire.body_end) closes("a cut or a hang inside the body");
  const Use chunk_use =
      chunked ? ChunkUse(recipe.chunks, wire.body_end - wire.head_end) : Use::kUsable;
  if (chunk_use == Use::kUnusable) closes("broken chunk syntax");

  // Decided before the body is looked at: a redirect with a cut or undecodable body is still
  // followed. One without a Location falls through and ends as a final status.
  if (IsRedirectCode(recipe.code) && recipe.location != LocationForm::kNone) {
    if (recipe.location == LocationForm::kUnparsable) {
      return verdict(Verdict::kBadLocation, "a Location that cannot be parsed");
    }
    j.stored = TargetBody(place.link, place.index);
    return verdict(Verdict::kFollow, "a redirect");
  }
  // For statuses other than 200 a damaged body does not change the verdict; it can only have
  // marked the connection for closing.
  if (recipe.code != 200) {
    j.status = recipe.code;
    return verdict(Verdict::kFinal, "status " + std::to_string(recipe.code));
  }
  // A body without framing is complete only if the server closes and nothing stops it earlier. Any
  // other body is complete once body_end is reached, whether the connection closes or not.
  const bool whole = until_close ? recipe.close_at_end && stop == kNowhere : stop >= wire.body_end;
  if (!whole) return verdict(Verdict::kBroken, "the body is cut or stalls");
  if (chunk_use == Use::kUnusable) return verdict(Verdict::kBroken, "the chunk syntax breaks");
  if (chunk_use == Use::kEither) j.either = true;
  if (recipe.coding == Coding::kNotGzip || recipe.coding == Coding::kTruncated) {
    return verdict(Verdict::kBroken, "the gzip body does not decode");
  }
  // The body before content coding, since the client is expected to decode it.
  j.stored = recipe.body;
  return verdict(Verdict::kWhole, "a whole 200");
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kWhole:
      return "whole 200";
    case Verdict::kBroken:
      return "200 whose body fails";
    case Verdict::kFinal:
      return "final status";
    case Verdict::kFollow:
      return "redirect to follow";
    case Verdict::kBadLocation:
      return "redirect with an unparsable Location";
    case Verdict::kUnusable:
      return "unusable";
    case Verdict::kUpgrade:
      return "unrequested 101";
    case Verdict::kNoHead:
      return "head never whole";
  }
  return "?";
}

// --- Drawing ---

namespace {

// Every draw takes its numbers from the one generator, so a seed repeats a recipe only as long as
// the order and number of rolls stay the same. An added roll changes everything drawn after it.
struct Dice {
  std::mt19937& random;
  // Gives 0 to n - 1, so n must be at least 1.
  int Roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  bool Chance(int percent) { return Roll(100) < percent; }
  std::size_t Between(std::size_t low, std::size_t high) {
    // Both ends are included, and low must not exceed high.
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  }
  template <class Enum>
  Enum Among(Enum first, Enum last) {  // inclusive
    // Takes the enumerators as consecutive numbers: inserting one between first and last makes it
    // part of the draw.
    return static_cast<Enum>(static_cast<int>(first) +
                             Roll(static_cast<int>(last) - static_cast<int>(first) + 1));
  }
};

std::string DrawBody(Dice& dice, std::uint32_t id) {
  const int roll = dice.Roll(100);
  std::size_t size = 0;
  // About 8 % of the bodies are empty, 55 % have up to 40 bytes, 30 % up to 3000, 5 % up to 40000,
  // and 2 % are between 200000 and 400000.
  if (roll < 8) {
    size = 0;
  } else if (roll < 63) {
    size = dice.Between(1, 40);
  } else if (roll < 93) {
    size = dice.Between(41, 3000);
  } else if (roll < 98) {
    size = dice.Between(3001, 40000);
  } else {
    size = dice.Between(200000, 400000);
  }
  std::string body = "B" + std::to_string(id) + ":";
  while (body.size() < size) body += static_cast<char>('a' + dice.Roll(26));
  // Cuts the prefix too when the size is smaller: id 17 with size 2 leaves B1, and size 0 leaves
  // nothing.
  body.resize(size);
  return body;
}

Field DrawField(Dice& dice, bool& long_drawn) {
  const int roll = dice.Roll(100);
  Field field;
  if (roll < 52) {
    field = {FieldKind::kPlain, static_cast<std::size_t>(dice.Roll(3))};
  } else if (roll < 64) {
    field = {FieldKind::kFolded, static_cast<std::size_t>(dice.Roll(2))};
  } else if (roll < 69) {
    field = {FieldKind::kLong, dice.Between(40000, 70000)};
  } else if (roll < 75) {
    // Starts above the 102400 bytes of kHeaderLineLimit, so Judge calls each of these lines
    // unusable.
    field = {FieldKind::kTooLong, dice.Between(103000, 160000)};
  } else if (roll < 81) {
    field = {FieldKind::kConnectionClose, 0};
  } else if (roll < 85) {
    field = {FieldKind::kKeepAlive, 0};
  } else if (roll < 88) {
    field = {FieldKind::kNoColon, 0};
  } else {
    field = {FieldKind::kEmptyValue, 0};
  }
  // One long line at most: libcurl also bounds a whole head (300 KiB).
  if (field.kind == FieldKind::kLong || field.kind == FieldKind::kTooLong) {
    // The flag is shared by all fields of one recipe; a second long line turns into a short plain
    // one.
    if (long_drawn) field = {FieldKind::kPlain, 0};
    long_drawn = true;
  }
  return field;
}

}  // namespace

Recipe Draw(std::mt19937& random, std::uint32_t id, const Place& place) {
  Dice dice{random};
  Recipe r;
  r.id = id;
  {
    const int roll = dice.Roll(100);
    static constexpr int kRedirects[] = {301, 302, 303, 307, 308};
    if (roll < 62) {
      r.code = 200;
    } else if (roll < 68) {
      r.code = 404;
    } else if (roll < 71) {
      r.code = 204;
    } else if (roll < 73) {
      r.code = 304;
    } else if (roll < 77) {
      r.code = 500;
    } else if (roll < 90) {
      r.code = kRedirects[dice.Roll(5)];
    } else if (roll < 94) {
      r.code = 101;
    } else if (roll < 97) {
      r.code = 418;
    } else {
      r.code = 599;
    }
  }
  {
    const int roll = dice.Roll(100);
    if (roll < 72) {
      r.status = StatusForm::kCanonical;
    } else if (roll < 84) {
      r.status = dice.Among(StatusForm::kNoReason, StatusForm::kObsText);
    } else if (roll < 86) {
      r.status = StatusForm::kMinor2;
    } else {
      // About 14 % of the recipes get one of the status lines that a client has to refuse.
      r.status = dice.Among(StatusForm::kLowerCase, StatusForm::kNoCode);
    }
  }
  if (dice.Chance(7)) r.interim.push_back(dice.Chance(50) ? 100 : 103);
  {
    const int roll = dice.Roll(100);
    const int fields = roll < 40 ? 0 : roll < 75 ? 1 : roll < 95 ? 2 : 3;
    bool long_drawn = false;
    for (int i = 0; i < fields; ++i) r.fields.push_back(DrawField(dice, long_drawn));
  }
  r.bare_lf = dice.Chance(3);
  r.body = DrawBody(dice, id);

  if (Bodyless(r.code)) {
    r.body.clear();
    // Of these, 70 % carry no length, 18 % a correct Content-Length: 0 and 12 % a malformed one.
    r.length = dice.Chance(70)   ? LengthForm::kNone
               : dice.Chance(60) ? LengthForm::kExact
                                 : dice.Among(LengthForm::kPlus, LengthForm::kFolded);
  } else if (r.code == 101) {
    r.length = LengthForm::kNone;
  } else {
    const int roll = dice.Roll(100);
    r.length = LengthForm::kNone;
    // Roughly 46 % exact length, 10 % unusual but valid, 16 % malformed, 13 % chunked, 6 % other
    // transfer forms and 9 % without framing.
    if (roll < 46) {
      r.length = LengthForm::kExact;
    } else if (roll < 56) {
      r.length = dice.Among(LengthForm::kLeadingZeros, LengthForm::kSpaced);
    } else if (roll < 72) {
      r.length = dice.Among(LengthForm::kPlus, LengthForm::kFolded);
    } else if (roll < 85) {
      r.transfer = dice.Chance(85) ? TransferForm::kChunked : TransferForm::kChunkedUpper;
      // Both fields at once: the length is then that of the chunked bytes, and Judge wants the
      // connection closed.
      if (dice.Chance(15)) r.length = LengthForm::kExact;
    } else if (roll < 91) {
      r.transfer = dice.Among(TransferForm::kGzipChunked, TransferForm::kFolded);
      if (dice.Chance(30)) r.length = LengthForm::kExact;
    }  // else neither: the body runs until the connection closes
    if (Chunked(r.transfer)) {
      const int c = dice.Roll(100);
      r.chunks = c < 45   ? ChunkForm::kSingle
                 : c < 63 ? ChunkForm::kSplit
                 : c < 70 ? ChunkForm::kUpperZeros
                 : c < 77 ? ChunkForm::kExtension
                 : c < 84 ? ChunkForm::kTrailer
                 : c < 91 ? dice.Among(ChunkForm::kJunkAfterSize, ChunkForm::kLastNoCrlf)
                          : dice.Among(ChunkForm::kNotHex, ChunkForm::kNoLastChunk);
    }
    const int c = dice.Roll(100);
    r.coding = c < 74   ? Coding::kIdentity
               : c < 85 ? Coding::kGzip
               : c < 88 ? Coding::kGzipUpper
               : c < 90 ? Coding::kNamedIdentity
               : c < 96 ? Coding::kNotGzip
                        : Coding::kTruncated;
    if (IsRedirectCode(r.code)) {
      const int l = dice.Roll(100);
      r.location = l < 8    ? LocationForm::kNone
                   : l < 20 ? LocationForm::kAbsolute
                   : l < 38 ? LocationForm::kPath
                   : l < 50 ? LocationForm::kRelative
                   : l < 58 ? LocationForm::kSchemeRelative
                   : l < 67 ? LocationForm::kFragment
                   : l < 75 ? LocationForm::kDots
                   : l < 84 ? LocationForm::kQuery
                            : LocationForm::kUnparsable;
    }
  }

  // Delivery.
  const Wire wire = Compile(r, place);
  const bool until_close = UntilClose(r);
  if (!until_close && r.code != 101 && dice.Chance(16)) {
    r.extras = dice.Chance(60) ? Extras::kResponse : Extras::kJunk;
    // The head first, the body with the extra bytes later: a client that
    // reads the body's length alone leaves them on the connection.
    if (wire.body_end > wire.head_end && dice.Chance(60)) {
      r.pauses.push_back({wire.head_end, false, milliseconds(30 + dice.Roll(51))});
    }
  }
  if (dice.Chance(13)) {
    const int pauses = 1 + dice.Roll(2);
    for (int i = 0; i < pauses; ++i) {
      const int longest = static_cast<int>(kLongestShortPause.count());
      // Lasts from 10 ms to kLongestShortPause inclusive, and lies strictly inside the bytes, so
      // something comes before and after it.
      r.pauses.push_back(
          {dice.Between(1, wire.body_end - 1), false, milliseconds(10 + dice.Roll(longest - 9))});
    }
  }
  if (dice.Chance(2)) r.pauses.push_back({dice.Between(1, wire.body_end - 1), true, {}});
  if (dice.Chance(6)) {
    // A close inside a body that runs until the close would look like its regular end, so such a
    // response is cut only within its head.
    const std::size_t end = until_close ? wire.head_end : wire.body_end;
    r.cut = Cut{dice.Between(wire.first_line_end, end - 1),
                dice.Chance(40) ? CutKind::kReset : CutKind::kClose};
  }
  if (until_close) {
    // In the other 7 % the connection stays open and the body never ends, which Judge calls
    // broken.
    r.close_at_end = dice.Chance(93);
  } else if (HasField(r, FieldKind::kConnectionClose) ||
             (r.status == StatusForm::kHttp10 && !HasField(r, FieldKind::kKeepAlive))) {
    // The head announces the close, by field or by version, so the server keeps to it.
    r.close_at_end = true;
  } else if (r.length == LengthForm::kHuge || r.length == LengthForm::kJustOver) {
    // A client that believes such a length waits for bytes that never come; in 60 % of the cases
    // the close ends that wait.
    r.close_at_end = dice.Chance(60);
  } else {
    r.close_at_end = dice.Chance(8);
  }
  return Normalize(std::move(r), place);
}

Recipe Normalize(Recipe recipe, const Place& place) {
  const Wire wire = Compile(recipe, place);
  const bool until_close = UntilClose(recipe);
  // After a body that runs until the close, extra bytes would simply belong to the body.
  if (until_close || recipe.code == 101) recipe.extras = Extras::kNone;
  if (recipe.cut) {
    const std::size_t end = until_close ? wire.head_end : wire.body_end;
    // A change to the recipe can shorten the bytes and leave the cut outside its range; it is then
    // dropped, not moved.
    if (recipe.cut->at < wire.first_line_end || recipe.cut->at >= end) recipe.cut.reset();
  }
  // Has to come after the range check, so that a cut that was just dropped does not take the
  // extras with it.
  if (recipe.cut) recipe.extras = Extras::kNone;
  // Show steps through the pauses in one pass, and the test for equal offsets below sees only
  // neighbours; both need this order.
  std::sort(recipe.pauses.begin(), recipe.pauses.end(),
            [](const Pause& a, const Pause& b) { return a.at < b.at; });
  std::vector<Pause> kept;
  bool hang = false;
  for (const Pause& pause : recipe.pauses) {
    if (pause.at < 1 || pause.at >= wire.body_end) continue;
    // Delivery ends at the cut, so a pause there or later would never happen.
    if (recipe.cut && pause.at >= recipe.cut->at) continue;
    if (!kept.empty() && kept.back().at == pause.at) continue;
    // Nothing is delivered after a hang, so a second one could not be reached.
    if (pause.hang && hang) continue;
    hang = hang || pause.hang;
    kept.push_back(pause);
  }
  recipe.pauses = std::move(kept);
  return recipe;
}

namespace {

// How big a recipe is, for shrinking: hangs, then pauses, then bytes, then
// parts that are not in their plain form. Every step of Simpler lowers it.
std::size_t Cost(const Recipe& recipe, const Place& place) {
  // A byte costs 4, more than the three flags at the end add up to. A step that saves a byte is
  // therefore accepted even if all three flags turn on.
  std::size_t cost = 4 * Compile(recipe, place).bytes.size();
  for (const Pause& pause : recipe.pauses) {
    cost +=
        pause.hang ? 1'000'000'000 : 1'000'000 + static_cast<std::size_t>(pause.duration.count());
  }
  if (recipe.cut) cost += 1000;
  cost += (recipe.code != 200) + (recipe.status != StatusForm::kCanonical) + recipe.close_at_end;
  return cost;
}

}  // namespace

std::vector<Recipe> Simpler(const Recipe& recipe, const Place& place) {
  std::vector<Recipe> out;
  const std::size_t cost = Cost(recipe, place);
  // Keeps a candidate only if it is strictly cheaper once normalized. A change that does nothing
  // is thus dropped, and repeated shrinking must come to an end.
  const auto add = [&](Recipe candidate) {
    candidate = Normalize(std::move(candidate), place);
    if (Cost(candidate, place) < cost) out.push_back(std::move(candidate));
  };
  const auto with = [&](auto change) {
    // Each candidate starts from the original recipe, so the changes do not build on one another.
    Recipe candidate = recipe;
    change(candidate);
    add(std::move(candidate));
  };
  // Delivery first: pauses, hangs and cuts cost time.
  with([](Recipe& r) { std::erase_if(r.pauses, [](const Pause& p) { return p.hang; }); });
  with([](Recipe& r) { r.pauses.clear(); });
  // With a single pause this would repeat the candidate that clears them all.
  for (std::size_t i = 0; i < recipe.pauses.size() && recipe.pauses.size() > 1; ++i) {
    with([i](Recipe& r) { r.pauses.erase(r.pauses.begin() + static_cast<std::ptrdiff_t>(i)); });
  }
  with([](Recipe& r) { r.cut.reset(); });
  with([](Recipe& r) { r.extras = Extras::kNone; });
  if (recipe.extras == Extras::kResponse) with([](Recipe& r) { r.extras = Extras::kJunk; });
  // Then the parts of the head, each back to its plain form.
  with([](Recipe& r) { r.location = LocationForm::kNone; });
  with([](Recipe& r) {
    r.code = 200;
    r.location = LocationForm::kNone;
  });
  // For a recipe without a Location this adds bytes, costs more and is refused by add; no
  // condition is needed here.
  with([](Recipe& r) { r.location = LocationForm::kPath; });
  with([](Recipe& r) { r.status = StatusForm::kCanonical; });
  with([](Recipe& r) { r.bare_lf = false; });
  with([](Recipe& r) { r.interim.clear(); });
  with([](Recipe& r) { r.coding = Coding::kIdentity; });
  with([](Recipe& r) { r.transfer = TransferForm::kNone; });
  // Changes both at once, because dropping the transfer coding alone can turn the response into
  // one that runs until the close, which is a different case.
  with([](Recipe& r) {
    r.transfer = TransferForm::kNone;
    r.length = LengthForm::kExact;
  });
  with([](Recipe& r) { r.chunks = ChunkForm::kSingle; });
  with([](Recipe& r) { r.length = LengthForm::kExact; });
  with([](Recipe& r) { r.length = LengthForm::kNone; });
  for (std::size_t i = 0; i < recipe.fields.size(); ++i) {
    with([i](Recipe& r) { r.fields.erase(r.fields.begin() + static_cast<std::ptrdiff_t>(i)); });
  }
  // Then sizes.
  with([](Recipe& r) { r.body.clear(); });
  // Half first for big steps, then an eighth less for fine ones: 100 bytes give candidates of 50
  // and 88. Below 8 bytes the eighth is 0 and only the half still makes progress.
  with([](Recipe& r) { r.body.resize(r.body.size() / 2); });
  with([](Recipe& r) { r.body.resize(r.body.size() - r.body.size() / 8); });
  for (std::size_t i = 0; i < recipe.fields.size(); ++i) {
    const FieldKind kind = recipe.fields[i].kind;
    if (kind == FieldKind::kLong || kind == FieldKind::kTooLong) {
      with([i](Recipe& r) { r.fields[i].size /= 2; });
      with([i](Recipe& r) { r.fields[i].size -= r.fields[i].size / 8; });
    }
  }
  with([](Recipe& r) { r.close_at_end = false; });
  for (std::size_t i = 0; i < recipe.pauses.size(); ++i) {
    // Halving stops at 20 ms: a pause of 50 ms shrinks to 25 and then 12. A hang has no duration
    // to shorten.
    if (!recipe.pauses[i].hang && recipe.pauses[i].duration > milliseconds(20)) {
      with([i](Recipe& r) { r.pauses[i].duration /= 2; });
    }
  }
  return out;
}

// --- Printing ---

namespace {

// Takes an unsigned char so that bytes from 0x80 up print as two hex digits; a signed one would be
// extended to eight.
void AppendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\r':
      out += "\\r";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\\':
      // Doubled, so that a real backslash cannot be mistaken for the start of an escape.
      out += "\\\\";
      return;
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
  } else {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += hex;
  }
}

}  // namespace

std::string Show(const Recipe& recipe, const Place& place) {
  const Wire wire = Compile(recipe, place);
  const std::string& bytes = wire.bytes;
  // Bytes past the cut are never sent and so are not shown.
  const std::size_t end = recipe.cut ? recipe.cut->at : bytes.size();
  std::string out = "\"";
  std::size_t next_pause = 0;
  for (std::size_t at = 0; at < end;) {
    // Expects the sorted offsets that Normalize leaves. A pause whose offset were stepped over
    // would hold back all later ones, which is why the runs below end at the next pause.
    while (next_pause < recipe.pauses.size() && recipe.pauses[next_pause].at == at) {
      const Pause& pause = recipe.pauses[next_pause++];
      out += pause.hang ? "⟨hang⟩" : "⟨pause " + std::to_string(pause.duration.count()) + "ms⟩";
    }
    if (at == wire.body_end && at < bytes.size()) out += "⟨then, in the same write⟩";
    std::size_t run = 1;
    while (at + run < end && bytes[at + run] == bytes[at] && run < (1u << 30)) ++run;
    const auto next = std::find_if(recipe.pauses.begin() + static_cast<std::ptrdiff_t>(next_pause),
                                   recipe.pauses.end(), [at](const Pause& p) { return p.at > at; });
    if (next != recipe.pauses.end()) run = std::min(run, next->at - at);
    // A run may not cross body_end either, or the mark for the extra bytes would be lost when they
    // begin with the byte that ends the body.
    if (at < wire.body_end) run = std::min(run, wire.body_end - at);
    AppendEscaped(out, static_cast<unsigned char>(bytes[at]));
    // A value of 40000 times a prints as one a and its count. Shorter runs go byte by byte, with
    // the run counted afresh each time.
    if (run > 16) {
      out += "⟨×" + std::to_string(run) + "⟩";
      at += run;
    } else {
      ++at;
    }
  }
  out += "\"";
  if (recipe.cut) {
    out += recipe.cut->kind == CutKind::kReset ? "⟨reset⟩" : "⟨close⟩";
  } else {
    out += recipe.close_at_end ? "⟨close⟩" : "⟨kept open⟩";
  }
  return out;
}

}  // namespace imgcollect::test::wire
