// The words libcurl itself gives a failure (curl_easy_strerror), which the
// web client passes on after the address: releases word the same meaning
// differently ("Couldn't resolve host name" in 7.88, "Could not resolve
// hostname" in 8.x). One row per meaning holds the words of each release the
// program is tested on; a test names the meaning, and gets the words of the
// libcurl it runs on.
//
// Releases also differ in what they read of a response head before the
// program sees a line of it: a newer libcurl refuses some heads itself, and
// joins folded lines, where 7.88 hands each line over as it came. A test
// asks whether the libcurl in use reads a head that way (CurlReads), and
// expects libcurl's words for its refusal (CurlRefusalWords) where it does.
#pragma once

#include <string>
#include <string_view>

namespace imgcollect::test {

enum class CurlText {
  kHostNotResolved,   // CURLE_COULDNT_RESOLVE_HOST
  kProxyNotResolved,  // CURLE_COULDNT_RESOLVE_PROXY
  kNotConnected,      // CURLE_COULDNT_CONNECT
  kPartialFile,       // CURLE_PARTIAL_FILE
  // libcurl refusing a response head itself, before the program gets the line:
  kStatusLineRefused,     // CURLE_UNSUPPORTED_PROTOCOL: a status line it cannot read
  kContentLengthRefused,  // CURLE_WEIRD_SERVER_REPLY: a Content-Length it cannot read
  // CURLE_WEIRD_SERVER_REPLY: a status line of HTTP/2 for a request it sent
  // as HTTP/1.1
  kVersionMismatch,
};

// The words of the libcurl in use for `meaning`. A release whose words are
// not in the table fails the calling test (add its words to the row), and
// what it returns then is that release's words.
std::string CurlWords(CurlText meaning);

// The words of the libcurl in use when it refuses a head itself: those of its
// code (CurlWords), then its own message, as the program passes them on.
std::string CurlRefusalWords(CurlText refusal);

// Ways of reading a response head that came with a libcurl release; each
// holds for that release and every later one.
enum class CurlReading {
  // From 8.13.0 an HTTP/1 status line must be "HTTP/1.0" or "HTTP/1.1", one
  // blank, then three digits: "HTTP/1.1  200 OK" is refused
  // (kStatusLineRefused) where 7.88 hands it over.
  kStrictStatusLine,
  // From 8.17.0 a Content-Length value is digits alone, or a list of them,
  // and equal to those of the fields before: "0x5", "4x", "5 5" or a second
  // field of another length is refused (kContentLengthRefused), where 7.88
  // reads the number at the start and lets the last field win. An empty
  // value, a negative one or a word is refused by every release.
  kStrictContentLength,
  // From 8.18.0 a line that begins with a space or a tab (an obsolete line
  // fold) is joined to the line before it, the line end and the blanks
  // around it made one space, before the program sees the field:
  // "Transfer-Encoding:\r\n chunked" arrives as "Transfer-Encoding: chunked"
  // (RFC 9112 5.2 lets a recipient do so). 7.88 and 8.14 hand over each line.
  kUnfoldsFieldLines,
  // From 8.13.0 the major version of a status line must be the one the
  // request went out with: "HTTP/2 200" in answer to an HTTP/1.1 request is
  // refused (kVersionMismatch), where 7.88 hands it over.
  kVersionOfTheRequest,
};

// Whether the libcurl in use reads a head that way.
bool CurlReads(CurlReading reading);

// Whether `text` starts with the words of any release in the table for
// `meaning`: for a libcurl other than the one this test runs on, such as
// the one built into imgcollect.exe.
bool StartsWithCurlWords(std::string_view text, CurlText meaning);

}  // namespace imgcollect::test
