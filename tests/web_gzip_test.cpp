// Streaming gzip decoding of bodies: what is handed over before an error.
#include "web_gzip.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "support/gzip.h"

namespace imgcollect::web {
namespace {

// `packed` with the byte at `at` (counted from the end) changed.
std::string Spoiled(std::string packed, std::size_t at) {
  packed[packed.size() - at] = static_cast<char>(packed[packed.size() - at] ^ 0x5A);
  return packed;
}

// What the decoder gives for `body` handed over at once, read `piece` bytes
// at a time: the bytes decoded, then the error's text ("" when none came).
struct Decoded {
  std::string text;
  std::string error;
};
Decoded DecodeAll(std::string_view body, std::size_t piece) {
  GzipDecoder decoder;
  Decoded decoded;
  std::string out(piece, '\0');
  for (int calls = 0; calls < 1000; ++calls) {
    const Result<std::size_t> n = decoder.Decode(body, out.data(), out.size());
    if (!n) {
      decoded.error = n.error().description;
      // Once failed, it stays failed.
      const Result<std::size_t> again = decoder.Decode(body, out.data(), out.size());
      EXPECT_EQ(again ? "(no error)" : again.error().description, decoded.error);
      return decoded;
    }
    decoded.text.append(out.data(), n.value());
    if (n.value() == 0 && body.empty()) {
      if (Result<void> finished = decoder.Finish(); !finished) {
        decoded.error = finished.error().description;
      }
      return decoded;
    }
  }
  ADD_FAILURE() << "no end after 1000 calls";
  return decoded;
}

TEST(GzipDecoder, HandsOverWhatWasDecodedBeforeAnError) {
  const std::string hello = test::Gzip("hello");
  const std::string long_text(100000, 'x');
  // The gzip trailer: the CRC-32 of the data (8 to 5 bytes from the end),
  // then its length (4 to 1).
  const struct {
    const char* what;
    std::string body;
    std::size_t piece;
    std::string text;
    std::string error;
  } cases[] = {
      {"whole", hello, 64, "hello", ""},
      {"wrong CRC", Spoiled(hello, 8), 64, "hello", "gzip: incorrect data check"},
      {"wrong CRC, read two bytes at a time", Spoiled(hello, 6), 2, "hello",
       "gzip: incorrect data check"},
      {"wrong length", Spoiled(hello, 1), 64, "hello", "gzip: incorrect length check"},
      {"wrong CRC after a long text", Spoiled(test::Gzip(long_text), 5), 4096, long_text,
       "gzip: incorrect data check"},
      {"a second member with a wrong CRC", hello + Spoiled(hello, 7), 64, "hellohello",
       "gzip: incorrect data check"},
      {"cut short", hello.substr(0, hello.size() - 3), 64, "hello",
       "gzip: unexpected end of compressed data"},
      {"not gzip", "hello", 64, "", "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Decoded decoded = DecodeAll(c.body, c.piece);
    EXPECT_TRUE(decoded.text == c.text) << decoded.text.substr(0, 40) << " ("
                                        << decoded.text.size() << " bytes)";
    EXPECT_EQ(decoded.error, c.error);
  }
}

}  // namespace
}  // namespace imgcollect::web
