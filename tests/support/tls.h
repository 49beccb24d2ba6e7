// TLS for tests: a certificate authority made by the test, server
// certificates signed by it, and running a program that trusts that
// authority, without any switch in the program under test.
//
// The program is run as root inside a private mount namespace (`unshare -m`)
// in which /etc/ssl/certs/ca-certificates.crt, the bundle that libcurl and
// OpenSSL read, is bind-mounted over by a bundle holding the test CA, and
// /etc/hosts optionally by a file of the test's (to map a real host name to
// 127.0.0.1), as is /etc/resolv.conf (to name a name server of the test's
// own). Nothing outside the namespace changes, and the mounts vanish
// with the process. Servers that the test starts on 127.0.0.1 stay reachable
// from inside, since the network is shared unless asked otherwise.
//
//   test::TempDir dir;
//   test::TestPKI pki = test::MakeTestPKI(dir, {"www.googleapis.com", "localhost"}, {"127.0.0.1"});
//   // ... start an HTTPS server with pki.server_cert and pki.server_key ...
//   if (auto why = test::PrivateNamespaceUnavailable()) FAIL() << *why;
//   test::NamespaceOptions ns;
//   ns.ca_bundle = pki.ca_cert;                        // only the test CA is trusted inside
//   ns.hosts = "127.0.0.1 www.googleapis.com\n";       // optional
//   test::ProcessResult r = test::RunInPrivateNamespace(IMGCOLLECT_BINARY, options, ns);
//
// A test can also re-run its own executable (/proc/self/exe) with a
// --gtest_filter for a case that does the client side, and pass it what it
// needs through ProcessOptions::env. ExpectInnerTestPasses does that for a
// test whose servers and client all run in the inner process:
//
//   TEST(Suite, Name) { test::ExpectInnerTestPasses("DISABLED_SuiteInside.Name"); }
//   TEST(DISABLED_SuiteInside, Name) {
//     const std::optional<test::TestPKI> pki = test::HandedDownPKI();
//     if (!pki) GTEST_SKIP() << "runs inside the namespace of Suite.Name";
//     // ... servers with pki->server_cert and pki->server_key, then WebGet ...
//   }
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace imgcollect::test {

// PEM files written into a TempDir.
struct TestPKI {
  std::filesystem::path ca_cert;      // the authority's certificate
  std::filesystem::path server_cert;  // the server's certificate (leaf only)
  std::filesystem::path server_key;   // the server's private key (unencrypted)
};

// Creates a CA ("imgcollect test CA") and a server certificate signed by it
// for the given host names and IP addresses (subjectAltName), valid from an
// hour ago for a day, with EC P-256 keys and SHA-256 signatures.
TestPKI MakeTestPKI(const TempDir& dir, const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses);

struct NamespaceOptions {
  // Bind-mounted over /etc/ssl/certs/ca-certificates.crt (empty: the
  // system's own bundle stays).
  std::filesystem::path ca_bundle;
  // When not empty: the content that /etc/hosts shows inside.
  std::string hosts;
  // When not empty: the content that /etc/resolv.conf shows inside, such as
  // one that names a name server of the test's own (support/name_server.h).
  std::string resolv_conf;
  // A private network namespace too (`unshare -n`), with its loopback up;
  // servers must then be started inside it.
  bool private_network = false;
};

// Why this machine cannot run a program in a private mount namespace (not
// root, unshare refused, no CA bundle file to cover), or nullopt when it can.
// Checked once per process.
std::optional<std::string> PrivateNamespaceUnavailable();

// Runs `program` like RunProcess, inside a private mount namespace set up as
// `ns` says. The process's stdout/stderr are those of the program (a failed
// setup shows on stderr with exit status 125).
ProcessResult RunInPrivateNamespace(const std::string& program, const ProcessOptions& options,
                                    const NamespaceOptions& ns);

// Makes a test PKI for localhost and 127.0.0.1, runs the DISABLED_ test
// `inner` of this executable inside a private mount namespace that trusts
// only its CA (the test skips where no such namespace can be made), hands
// the inner test the PKI (HandedDownPKI), and expects it to pass: its output
// shows in the failure otherwise.
void ExpectInnerTestPasses(const std::string& inner,
                           std::chrono::milliseconds limit = std::chrono::minutes(4));

// In a test run by ExpectInnerTestPasses: the PKI it made; nullopt in any
// other run.
std::optional<TestPKI> HandedDownPKI();

}  // namespace imgcollect::test
