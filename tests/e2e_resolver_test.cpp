// The whole program with a name server that never answers: the result page
// ends at its own time limit with the timeout line, not when the system's
// resolver gives up, and the program then ends while that lookup is still
// blocked.
//
// The binary runs inside a private network and mount namespace whose
// /etc/resolv.conf names a name server of the test's own on 127.0.0.1:53
// (glibc waits about 30 s for it) and whose /etc/hosts lacks the service host.
// The test re-runs its own executable there: the name server must live in
// that network namespace, and the binary is its child.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fake_service.h"
#include "support/name_server.h"
#include "support/process.h"
#include "support/tls.h"

namespace imgcollect {
namespace {

using namespace std::chrono_literals;

// Set by the outer test for the run inside the namespace.
constexpr const char* kInsideVariable = "IMGC_TEST_E2E_SILENT_NAME_SERVER";

TEST(E2ESilentNameServer, APageEndsAtItsLimitAndTheProgramEndsAfterIt) {
  if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
  const test::ProcessResult inner =
      test::RunBehindSilentNameServer("DISABLED_E2ESilentNameServerInside.*", kInsideVariable);
  ASSERT_EQ(inner.exit_status, 0) << inner.out << inner.err;
  EXPECT_NE(inner.out.find("[  PASSED  ] 1 test"), std::string::npos) << inner.out;
  EXPECT_EQ(inner.out.find("SKIPPED"), std::string::npos) << inner.out;
}

// The run itself, started only by the test above inside its namespace
// (disabled in ordinary runs).
TEST(DISABLED_E2ESilentNameServerInside, RunsTheProgram) {
  if (std::getenv(kInsideVariable) == nullptr) {
    GTEST_SKIP() << "runs inside the private namespace of E2ESilentNameServer";
  }
  test::TestNameServer name_server({});  // answers nothing
  test::TempDir work;
  work.Write("config.yaml",
             "google_api_key: AIzaE2E-secret-key\ncx: engine\nsearch_query: red cat\n"
             "max_images: 5\nresults_per_page: 10\nmax_pages: 1\ndownload_folder: images\n");
  test::ProcessOptions options;
  options.working_dir = work.path();
  options.time_limit = 120s;

  const auto start = std::chrono::steady_clock::now();
  const test::ProcessResult r = test::RunProcess(IMGCOLLECT_BINARY, options);
  const auto took = std::chrono::steady_clock::now() - start;

  const std::string url = std::string("https://") + test::kServiceHost + test::kServicePath +
                          "?q=red+cat&cx=engine&key=***&searchType=image&start=1";
  EXPECT_EQ(r.out, "Requesting: " + url + "\n❌ Google API Timeout: Get \"" + url +
                       "\": timeout after 15s (time limit exceeded while awaiting the response "
                       "headers)\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_GT(name_server.QueriesFor(test::kServiceHost), 0);
  // The page's limit is 15 s; the system's resolver gives up only after
  // about 30 s, and the program would end no sooner if it waited for it.
  EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace imgcollect
