// Printing a Config in test failures: every field by name, texts quoted with
// their bytes escaped, so two records that differ show where.
#pragma once

#include <cstdio>
#include <ostream>
#include <string_view>

#include "config.h"

namespace imgcollect {

namespace test_print {

inline void Quoted(std::string_view text, std::ostream* os) {
  *os << '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *os << '\\' << c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      *os << hex;
    } else {
      *os << c;
    }
  }
  *os << '"';
}

}  // namespace test_print

// Found by GoogleTest through argument-dependent lookup.
inline void PrintTo(const Config& c, std::ostream* os) {
  const auto text = [os](std::string_view name, std::string_view value) {
    *os << name << '=';
    test_print::Quoted(value, os);
    *os << ", ";
  };
  *os << "Config{";
  text("GoogleAPIKey", c.GoogleAPIKey);
  text("CX", c.CX);
  text("SearchQuery", c.SearchQuery);
  text("ImageType", c.ImageType);
  text("SafeSearch", c.SafeSearch);
  *os << "MaxImages=" << c.MaxImages << ", ResultsPerPage=" << c.ResultsPerPage << ", MaxPages=" << c.MaxPages
      << ", ";
  text("DownloadFolder", c.DownloadFolder);
  text("ImageSize", c.ImageSize);
  text("FileType", c.FileType);
  text("SearchLanguage", c.SearchLanguage);
  text("SearchRegion", c.SearchRegion);
  *os << "GoogleDomain=";
  test_print::Quoted(c.GoogleDomain, os);
  *os << '}';
}

}  // namespace imgcollect
