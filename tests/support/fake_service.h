// The search service of a whole-program run, faked on loopback: the test PKI
// for its host, the HTTPS fake on 127.0.0.1:443, a working folder, and
// running a program there with a config.yaml inside a private mount namespace
// whose CA bundle holds the test CA and whose /etc/hosts maps the service
// host to 127.0.0.1. Nothing leaves the machine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_web.h"
#include "support/process.h"
#include "support/tls.h"

namespace imgcollect::test {

inline constexpr const char* kServiceHost = "www.googleapis.com";
inline constexpr const char* kServicePath = "/customsearch/v1";

// A page of image results listing `links`, as the service answers it.
std::string ResultPage(const std::vector<std::string>& links);

// Expects lines[first], [first + 1] and [first + 2] to be the three failed
// attempts at `link` and lines[first + 3] its skip line. An attempt fails as
// a failed copy, when the answer's head came before the fault, or as a failed
// transfer (its cause after the address), when libcurl reported the fault
// first: which one may depend on how the bytes arrive and on the libcurl.
void ExpectThreeFailedAttempts(const std::vector<std::string>& lines, std::size_t first,
                               const std::string& link);

// Calls `try_listen` until it succeeds or two minutes have passed, since
// another whole-program test may hold port 443 for a while. Gives whether it
// succeeded.
bool ListenWhenFree(const std::function<bool()>& try_listen);

class FakeService {
 public:
  // Makes the test PKI: a certificate for the service host and `more_names`.
  explicit FakeService(const std::vector<std::string>& more_names = {});

  // Starts the scripted fake of the service on 127.0.0.1:443 (https), once
  // the port is free. Throws std::runtime_error when it stays busy.
  FakeWeb& Start();
  FakeWeb& web() { return *web_; }

  const TestPKI& pki() const { return pki_; }
  const TempDir& work() const { return work_; }

  // Writes config.yaml into the working folder and runs `program` there
  // (`options.working_dir`, when empty) inside the private namespace.
  ProcessResult Run(const std::string& config_yaml, ProcessOptions options = {},
                    bool private_network = false,
                    const std::string& program = IMGCOLLECT_BINARY) const;

 private:
  TempDir pki_dir_;
  TempDir work_;
  TestPKI pki_;
  std::unique_ptr<FakeWeb> web_;
};

}  // namespace imgcollect::test
