// The words libcurl itself gives a failure (curl_easy_strerror), which the
// web client passes on after the address: releases word the same meaning
// differently ("Couldn't resolve host name" in 7.88, "Could not resolve
// hostname" in 8.x). One row per meaning holds the words of each release the
// program is tested on; a test names the meaning, and gets the words of the
// libcurl it runs on.
#pragma once

#include <string>

namespace imgcollect::test {

enum class CurlText {
  kHostNotResolved,   // CURLE_COULDNT_RESOLVE_HOST
  kProxyNotResolved,  // CURLE_COULDNT_RESOLVE_PROXY
  kNotConnected,      // CURLE_COULDNT_CONNECT
  kPartialFile,       // CURLE_PARTIAL_FILE
};

// The words of the libcurl in use for `meaning`. A release whose words are
// not in the table fails the calling test (add its words to the row), and
// what it returns then is that release's words.
std::string CurlWords(CurlText meaning);

}  // namespace imgcollect::test
