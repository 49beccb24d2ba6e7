/*
 * Ties each failure meaning to its libcurl code and to the wordings known for it, and answers from
 * that one table. Functions that speak for the libcurl in use ask it at run time and check its
 * answer against the table, while StartsWithCurlWords consults the table alone. A lookup that
 * fails is recorded as a test failure and execution goes on, so callers still get a string or
 * false.
 */
#include "support/libcurl_text.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace imgcollect::test {
namespace {

struct Row {
  CurlText meaning;
  CURLcode code;
  std::vector<std::string_view> words;  // the oldest release's first
  // For a refusal: libcurl's own message after the words of its code.
  std::string_view detail = {};
};

// Built on first use and never changed, so the pointers RowOf hands out stay valid afterwards.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {CurlText::kHostNotResolved, CURLE_COULDNT_RESOLVE_HOST,
       {"Couldn't resolve host name", "Could not resolve hostname"}},
      {CurlText::kProxyNotResolved, CURLE_COULDNT_RESOLVE_PROXY,
       {"Couldn't resolve proxy name", "Could not resolve proxy name"}},
      {CurlText::kNotConnected, CURLE_COULDNT_CONNECT,
       {"Couldn't connect to server", "Could not connect to server"}},
      {CurlText::kPartialFile, CURLE_PARTIAL_FILE, {"Transferred a partial file"}},
      {CurlText::kStatusLineRefused, CURLE_UNSUPPORTED_PROTOCOL, {"Unsupported protocol"},
       "Unsupported HTTP/1 subversion in response"},
      {CurlText::kContentLengthRefused, CURLE_WEIRD_SERVER_REPLY, {"Weird server reply"},
       "Invalid Content-Length: value"},
      {CurlText::kVersionMismatch, CURLE_WEIRD_SERVER_REPLY, {"Weird server reply"},
       "Version mismatch (from HTTP/1 to HTTP/2)"},
  };
  return rows;
}

// Searches by meaning, not by code, because two rows share CURLE_WEIRD_SERVER_REPLY and differ
// only in their detail.
const Row* RowOf(CurlText meaning) {
  const auto& rows = Rows();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const Row& r) { return r.meaning == meaning; });
  if (row == rows.end()) {
    ADD_FAILURE() << "no row for libcurl text " << static_cast<int>(meaning);
    return nullptr;
  }
  return &*row;
}

}  // namespace

std::string CurlWords(CurlText meaning) {
  const Row* row = RowOf(meaning);
  if (row == nullptr) return {};
  const std::string words = curl_easy_strerror(row->code);
  if (std::find(row->words.begin(), row->words.end(), words) == row->words.end()) {
    ADD_FAILURE() << curl_version() << " words error " << row->code << " as \"" << words
                  << "\", which tests/support/libcurl_text.cpp does not know";
  }
  return words;
}

// Compares only the words of the code, as a prefix, so text may go on with an address or detail.
// The two meanings worded "Weird server reply" are therefore not told apart here.
bool StartsWithCurlWords(std::string_view text, CurlText meaning) {
  const Row* row = RowOf(meaning);
  return row != nullptr && std::any_of(row->words.begin(), row->words.end(),
                                       [&](std::string_view words) {
                                         return text.starts_with(words);
                                       });
}

// For kContentLengthRefused this gives "Weird server reply: Invalid Content-Length: value". A
// meaning whose row has no detail fails the test and yields the plain words.
std::string CurlRefusalWords(CurlText refusal) {
  const std::string words = CurlWords(refusal);
  const Row* row = RowOf(refusal);
  if (row == nullptr) return words;
  if (row->detail.empty()) {
    ADD_FAILURE() << "libcurl text " << static_cast<int>(refusal) << " is no refusal";
    return words;
  }
  return words + ": " + std::string(row->detail);
}

bool CurlReads(CurlReading reading) {
  // The first release that reads a head that way (curl's history; checked in
  // the source of 7.88.1, 8.14.1 and 8.21.0, the releases tested).
  unsigned since = 0;
  switch (reading) {
    case CurlReading::kStrictStatusLine:
      since = 0x080d00;  // 8.13.0
      break;
    case CurlReading::kStrictContentLength:
      since = 0x081100;  // 8.17.0
      break;
    case CurlReading::kUnfoldsFieldLines:
      since = 0x081200;  // 8.18.0
      break;
    case CurlReading::kVersionOfTheRequest:
      since = 0x080d00;  // 8.13.0
      break;
  }
  // version_num holds major, minor and patch in one byte each, so plain integer order is release
  // order: 8.14.1 is 0x080e01, which is above 0x080d00 (8.13.0) and below 0x081100 (8.17.0).
  return curl_version_info(CURLVERSION_NOW)->version_num >= since;
}

}  // namespace imgcollect::test
