// The libcurl the web client runs on: the one this build was configured
// with (the system's, or the one IMGC_CURL_PREFIX names), with what the web
// client needs of it. A build whose RPATH missed would run the system's
// library behind another one's headers, and test the wrong release.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Libcurl, TheLoadedLibraryIsTheOneConfigured) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(std::string(info->version), IMGC_CURL_VERSION)
      << "the version that configure found in curl/curlver.h";
  EXPECT_EQ(std::string(info->version), LIBCURL_VERSION) << "the headers compiled against";
  EXPECT_EQ(info->version_num, static_cast<unsigned>(LIBCURL_VERSION_NUM));
}

TEST(Libcurl, HasWhatTheWebClientNeeds) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0) << "HTTP/2 (nghttp2)";
  EXPECT_NE(info->features & CURL_VERSION_SSL, 0) << "TLS";
  EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0) << "zlib";
  EXPECT_NE(info->features & CURL_VERSION_ASYNCHDNS, 0) << "the threaded resolver";
  ASSERT_NE(info->ssl_version, nullptr);
  // The web client asks OpenSSL about the connections libcurl holds.
  EXPECT_EQ(std::string(info->ssl_version).rfind("OpenSSL/", 0), 0u) << info->ssl_version;
}

}  // namespace
