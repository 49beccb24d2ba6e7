/*
 * Stands in for the search service while a whole program runs against it, and builds and checks
 * the texts such runs exchange. The constructor makes the certificates that both later steps
 * share: Start serves HTTPS with the server's pair, and Run hands the CA to the program's
 * namespace. Run does not start the fake, so call Start first when the program should reach the
 * service; web_ is null until then.
 */
#include "support/fake_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace imgcollect::test {

// Links are pasted in as they stand, so they must need no JSON escaping. No links gives an empty
// "items" array.
std::string ResultPage(const std::vector<std::string>& links) {
  std::string body = R"({"kind": "customsearch#search", "items": [)";
  for (std::size_t i = 0; i < links.size(); ++i) {
    body += (i ? ", " : "") + std::string(R"({"link": ")") + links[i] + R"("})";
  }
  return body + "]}";
}

void ExpectThreeFailedAttempts(const std::vector<std::string>& lines, std::size_t first,
                               const std::string& link) {
  ASSERT_GE(lines.size(), first + 4);
  for (std::size_t n = 1; n <= 3; ++n) {
    const std::string& line = lines[first + n - 1];
    const std::string number = std::to_string(n);
    EXPECT_TRUE(line == "⚠️ Download failed, retrying (" + number + "/3): " + link ||
                line.starts_with("⚠️ Attempt " + number + " failed for " + link + ": Get \"" +
                                 link + "\": "))
        << line;
  }
  EXPECT_EQ(lines[first + 3], "❌ Skipped after 3 failed attempts: " + link);
}

bool ListenWhenFree(const std::function<bool()>& try_listen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!try_listen()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

FakeService::FakeService(const std::vector<std::string>& more_names) {
  std::vector<std::string> names = {kServiceHost};
  names.insert(names.end(), more_names.begin(), more_names.end());
  pki_ = MakeTestPKI(pki_dir_, names, {});
}

FakeWeb& FakeService::Start() {
  // Keeps the latest bind error, so that giving up can report the cause.
  std::string error;
  const bool started = ListenWhenFree([&] {
    try {
      web_ = std::make_unique<FakeWeb>(pki_.server_cert.string(), pki_.server_key.string(), "127.0.0.1", 443);
      return true;
    } catch (const std::runtime_error& e) {
      error = e.what();
      return false;
    }
  });
  if (!started) throw std::runtime_error(error);
  return *web_;
}

ProcessResult FakeService::Run(const std::string& config_yaml, ProcessOptions options, bool private_network,
                               const std::string& program) const {
  // Goes into work_ even when the caller names another working_dir.
  work_.Write("config.yaml", config_yaml);
  if (options.working_dir.empty()) options.working_dir = work_.path();
  NamespaceOptions ns;
  ns.ca_bundle = pki_.ca_cert;
  ns.hosts = std::string("127.0.0.1 localhost ") + kServiceHost + "\n";
  ns.private_network = private_network;
  return RunInPrivateNamespace(program, options, ns);
}

}  // namespace imgcollect::test
