// Whether a body came whole: the one judge of a body's end, outcome by
// outcome, and the table of the transfer's phases that the judge's caller
// moves through.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "web_body.h"
#include "web_transfer.h"

namespace imgcollect::web {
namespace {

// Each argument is one way an HTTP/1 head can tell where its body ends, and the test sets at most
// one of them. With none set, the head means no body over HTTP/1, while over HTTP/2 it leaves the
// end to the stream's frames.
ResponseHead Head(std::optional<std::uint64_t> length, bool chunked, bool ends_with_close) {
  ResponseHead head;
  head.status = 200;
  head.content_length = length;
  head.chunked = chunked;
  head.ends_with_close = ends_with_close;
  return head;
}

StreamFrames Frames(bool ended, std::optional<std::uint32_t> cut, bool connection_failed) {
  StreamFrames frames;
  // No nghttp2 session exists here: the record's own address only makes this field non-null, and
  // must not be used as a session.
  frames.session = &frames;
  frames.stream = 1;
  frames.ended = ended;
  // An empty cut means no reset came, while 0 is a reset with NO_ERROR, so the code must be tested
  // for presence and not for being nonzero.
  frames.cut = cut;
  frames.connection_failed = connection_failed;
  return frames;
}

TEST(JudgeBodyEnd, EveryOutcomeFromWhatTellsIt) {
  const ResponseHead by_length = Head(5, false, false);
  const ResponseHead chunked = Head(std::nullopt, true, false);
  const ResponseHead by_close = Head(std::nullopt, false, true);
  const ResponseHead no_body = Head(std::nullopt, false, false);
  const StreamFrames none = Frames(false, std::nullopt, false);
  const StreamFrames ended = Frames(true, std::nullopt, false);
  const StreamFrames reset = Frames(false, 0u, false);  // NO_ERROR before END_STREAM
  // Both a cut and a failed connection are set, and the row that uses this record wants
  // kConnectionGivenUp: the connection's failure is named ahead of the cut, even before libcurl is
  // done.
  const StreamFrames given_up = Frames(false, 1u, true);
  struct Case {
    const char* what;
    // The rows refer to the heads and frames declared above instead of copying them, so those must
    // outlive the table.
    const ResponseHead& head;
    bool http2;
    const StreamFrames& frames;
    bool done;
    int result;
    bool out_of_step;
    // This decides only the two by_close rows: true gives kClosed, false gives
    // kClosedWithoutNotify.
    bool notify;
    BodyEnd want;
  };
  // Several rows differ in one input to show which evidence wins. With no_body over HTTP/2 and
  // CURLE_OK, the ended record gives kEndStream but the reset one gives kStreamCut, though libcurl
  // reports the same success. END_STREAM also outranks a later CURLE_HTTP2_STREAM, and out_of_step
  // outranks the CURLE_WRITE_ERROR beside it.
  const Case cases[] = {
      {"HTTP/1 still coming", by_length, false, none, false, CURLE_OK, false, true, BodyEnd::kStillComing},
      {"its length", by_length, false, none, true, CURLE_OK, false, true, BodyEnd::kLengthReached},
      {"its last chunk", chunked, false, none, true, CURLE_OK, false, true, BodyEnd::kLastChunk},
      {"a close after close_notify", by_close, false, none, true, CURLE_OK, false, true, BodyEnd::kClosed},
      {"a bare close over TLS", by_close, false, none, true, CURLE_OK, false, false,
       BodyEnd::kClosedWithoutNotify},
      {"a status without a body", no_body, false, none, true, CURLE_OK, false, true, BodyEnd::kNoBody},
      {"libcurl's failure", by_length, false, none, true, CURLE_PARTIAL_FILE, false, true,
       BodyEnd::kTransferFailed},
      {"libcurl's time limit", chunked, false, none, true, CURLE_OPERATION_TIMEDOUT, false, true,
       BodyEnd::kTransferFailed},
      {"HTTP/2 still coming", by_length, true, none, false, CURLE_OK, false, true, BodyEnd::kStillComing},
      {"END_STREAM", no_body, true, ended, true, CURLE_OK, false, true, BodyEnd::kEndStream},
      {"END_STREAM, whatever libcurl said after it", no_body, true, ended, true, CURLE_HTTP2_STREAM, false, true, BodyEnd::kEndStream},
      {"all of its declared length", by_length, true, none, true, CURLE_OK, false, true,
       BodyEnd::kDeclaredLength},
      {"short of its declared length: libcurl's own failure", by_length, true, none, true,
       CURLE_PARTIAL_FILE, false, true, BodyEnd::kTransferFailed},
      {"reset with NO_ERROR, libcurl content", no_body, true, reset, true, CURLE_OK, false, true,
       BodyEnd::kStreamCut},
      {"a connection the client gave up, libcurl still busy", by_length, true, given_up, false, CURLE_OK,
       false, true, BodyEnd::kConnectionGivenUp},
      {"HTTP/2 failure of libcurl's", no_body, true, none, true, CURLE_OPERATION_TIMEDOUT, false, true,
       BodyEnd::kTransferFailed},
      {"out of step with the DATA", by_length, true, none, true, CURLE_WRITE_ERROR, true, true,
       BodyEnd::kOutOfStep},
  };
  for (const Case& c : cases) {
    const BodyEnd end = JudgeBodyEnd(BodyEvidence{.head = c.head,
                                                  .http2 = c.http2,
                                                  .frames = c.frames,
                                                  .libcurl_done = c.done,
                                                  .curl_result = c.result,
                                                  .out_of_step = c.out_of_step,
                                                  .closed_with_notify = c.notify});
    EXPECT_EQ(end, c.want) << c.what;
    // The whole ends are listed by hand, as a check on IsWhole that does not depend on it. A new
    // BodyEnd that counts as whole must be added here too.
    const bool whole = end == BodyEnd::kLengthReached || end == BodyEnd::kLastChunk ||
                       end == BodyEnd::kClosed || end == BodyEnd::kNoBody || end == BodyEnd::kEndStream ||
                       end == BodyEnd::kDeclaredLength;
    EXPECT_EQ(IsWhole(end), whole) << c.what;
  }
}

#ifndef NDEBUG
// The transfer's phases change only as its table allows: releasing a body
// before any request went out is a change the table does not list.
TEST(TransferPhasesDeathTest, AChangeTheTableDoesNotListStops) {
  // The threadsafe style runs the test binary anew for the child, instead of going on from a bare
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The client and transfer are built inside the statement, so they exist only in the child that
  // dies. Its error output must contain "table".
  EXPECT_DEATH(
      {
        CurlClient client;
        Transfer transfer(client, Clock::now() + std::chrono::seconds(1), std::chrono::seconds(1));
        transfer.Release();
      },
      "table");
  // Letting go of a transfer with no request, twice over, is allowed.
  CurlClient client;
  // Declared after the client it uses, so it is destroyed first.
  Transfer transfer(client, Clock::now() + std::chrono::seconds(1), std::chrono::seconds(1));
  transfer.LetGo();
  transfer.LetGo();
}
#endif

}  // namespace
}  // namespace imgcollect::web
