// A name server that never answers, or answers too late: each call ends at
// its own time limit, whatever the C library's resolver would wait, the
// requests after it are not held up by the lookup it leaves behind, a slow
// name server that answers in time still works, and the process ends at once
// while such a lookup is still blocked.
//
// The client runs inside a private network and mount namespace (the test
// re-runs its own executable there) whose /etc/resolv.conf names a name
// server of the test's own on 127.0.0.1:53, with options that make glibc wait
// about 30 s for it, and whose /etc/hosts lacks the names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include "support/http_raw.h"
#include "support/name_server.h"
#include "support/process.h"
#include "support/tls.h"
#include "support/web_outcome.h"
#include "web.h"
#include "web_transfer.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Description;

// Set by the outer test for the run inside the namespace.
constexpr const char* kInsideVariable = "IMGC_TEST_SILENT_NAME_SERVER";
// The limit of a call to a name that gets no answer in time, and a bound that
// a call ending at that limit meets with a wide margin, far below the 15 s
// after which glibc even asks the silent server again.
constexpr std::chrono::milliseconds kShortLimit = 1s;
// The names of the test's name server: one it never answers, one it answers
// after the short limit, and one it answers slowly but within it.
constexpr const char* kSilentName = "silent.test";
constexpr const char* kLateName = "late.test";
constexpr std::chrono::milliseconds kLateAnswer = kShortLimit + 500ms;
constexpr const char* kSlowName = "slow.test";
constexpr std::chrono::milliseconds kSlowAnswer = 300ms;
constexpr std::chrono::milliseconds kWellWithinAnyLimit = 3s;
// What the inner run writes when its last call has returned: the steady
// clock's time (the same clock in both processes) in milliseconds.
constexpr const char* kLastCallMark = "last call returned at ms ";

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

TEST(WebSilentNameServer, EachCallEndsAtItsLimitAndTheProcessEndsAtOnce) {
  if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
  const test::ProcessResult inner =
      test::RunBehindSilentNameServer("DISABLED_WebSilentNameServerInside.*", kInsideVariable);
  const std::int64_t ended = NowMs();
  ASSERT_EQ(inner.exit_status, 0) << inner.out << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
  EXPECT_EQ(inner.out.find("SKIPPED"), std::string::npos) << inner.out;

  // From the last call to the end of the process: the client's cleanup, the
  // end of the test, the leak check. The lookup that call left behind holds
  // on for about 30 s more.
  const std::size_t mark = inner.out.find(kLastCallMark);
  ASSERT_NE(mark, std::string::npos) << inner.out;
  const std::int64_t last_call =
      std::stoll(inner.out.substr(mark + std::string_view(kLastCallMark).size()));
  EXPECT_LT(ended - last_call, 10'000) << "the process waited for the lookup left behind";
}

// The client side of the test above, run only by it, inside the namespace it
// sets up (disabled in ordinary runs).
TEST(DISABLED_WebSilentNameServerInside, EachCallEndsAtItsLimit) {
  if (std::getenv(kInsideVariable) == nullptr) {
    GTEST_SKIP() << "runs inside the private namespace of WebSilentNameServer";
  }
  test::TestNameServer name_server({{kLateName, kLateAnswer}, {kSlowName, kSlowAnswer}});
  test::RawHttpServer good([](const test::RawRequest& request, test::RawConnection& c) {
    c.Send(test::RawHttpServer::Reply(200, "good " + request.target));
  });
  WebClient client{web::ProxyEnvironment{}};

  const auto timed_out_call = [&](const std::string& address) {
    SCOPED_TRACE(address);
    const auto start = Clock::now();
    Result<Response> outcome = WebGet(client, address, kShortLimit);
    EXPECT_LT(Clock::now() - start, kWellWithinAnyLimit);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::kTimeLimit);
    EXPECT_EQ(outcome.error().description,
              "Get \"" + address + "\": timeout after 1s " + std::string(web::kAwaitingHeadNote));
  };
  const auto good_call = [&](const std::string& address, const std::string& path,
                             std::chrono::milliseconds limit) {
    SCOPED_TRACE(address);
    const auto start = Clock::now();
    Result<Response> outcome = WebGet(client, address, limit);
    auto* response = test::ResponseOf(outcome);
    ASSERT_NE(response, nullptr) << Description(outcome);
    EXPECT_EQ(response->status(), 200);
    Result<std::string> body = test::ReadAll(*response);
    ASSERT_TRUE(body) << body.error().description;
    EXPECT_EQ(body.value(), "good " + path);
    EXPECT_LT(Clock::now() - start, kWellWithinAnyLimit);
  };
  const std::string silent = std::string("http://") + kSilentName + "/a.jpg";
  const std::string late = std::string("http://") + kLateName + "/late.jpg";
  const std::string slow =
      std::string("http://") + kSlowName + ":" + std::to_string(good.port()) + "/slow.jpg";

  timed_out_call(silent);
  // The lookup reached the silent server (it did not fail some other way).
  ASSERT_GT(name_server.QueriesFor(kSilentName), 0);
  good_call(good.Url("/1"), "/1", 10s);
  // An answer that comes after the call has ended: the lookup thread left
  // behind finishes while the process goes on, and frees what it holds by
  // itself (the sanitizers watch that).
  timed_out_call(late);
  timed_out_call(silent);
  EXPECT_GT(name_server.AnswersSentFor(kLateName), 0);
  good_call(good.Url("/2"), "/2", 10s);
  // A name server that answers within the limit: the lookup ends with its
  // answer, while lookups left behind are still blocked.
  good_call(slow, "/slow.jpg", 2s);
  EXPECT_GT(name_server.QueriesFor(kSlowName), 0);
  // The last call leaves its lookup behind, blocked, for the end of the
  // process (the client's cleanup and exit) to meet.
  timed_out_call(std::string("http://") + kSilentName + "/b.jpg");
  std::cout << kLastCallMark << NowMs() << std::endl;
}

}  // namespace
}  // namespace imgcollect
