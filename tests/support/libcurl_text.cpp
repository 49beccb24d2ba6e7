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
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {CurlText::kHostNotResolved, CURLE_COULDNT_RESOLVE_HOST,
       {"Couldn't resolve host name", "Could not resolve hostname"}},
      {CurlText::kProxyNotResolved, CURLE_COULDNT_RESOLVE_PROXY,
       {"Couldn't resolve proxy name", "Could not resolve proxy name"}},
      {CurlText::kNotConnected, CURLE_COULDNT_CONNECT,
       {"Couldn't connect to server", "Could not connect to server"}},
      {CurlText::kPartialFile, CURLE_PARTIAL_FILE, {"Transferred a partial file"}},
  };
  return rows;
}

}  // namespace

std::string CurlWords(CurlText meaning) {
  const auto& rows = Rows();
  const auto row = std::find_if(rows.begin(), rows.end(),
                                [&](const Row& r) { return r.meaning == meaning; });
  if (row == rows.end()) {
    ADD_FAILURE() << "no row for libcurl text " << static_cast<int>(meaning);
    return {};
  }
  const std::string words = curl_easy_strerror(row->code);
  if (std::find(row->words.begin(), row->words.end(), words) == row->words.end()) {
    ADD_FAILURE() << curl_version() << " words error " << row->code << " as \"" << words
                  << "\", which tests/support/libcurl_text.cpp does not know";
  }
  return words;
}

}  // namespace imgcollect::test
