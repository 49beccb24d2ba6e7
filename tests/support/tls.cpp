/*
 * Issues a short-lived certificate authority and a server certificate signed by it, and runs
 * programs under unshare with chosen files mounted over the system's. ExpectInnerTestPasses joins
 * the two: it writes a PKI to a temporary folder, reruns this executable in a namespace where the
 * test CA covers the system bundle, and passes the folder in an environment variable. In the inner
 * process HandedDownPKI turns that variable back into file paths. OpenSSL failures caught by Check
 * are thrown.
 */
#include "support/tls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace imgcollect::test {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kUnshare = "/usr/bin/unshare";
// The folder of the PKI that ExpectInnerTestPasses hands down.
constexpr const char* kPkiFolderVariable = "IMGC_TEST_HANDED_DOWN_PKI";

// These deleters let unique_ptr release OpenSSL objects with the matching free function, also when
// Check throws halfway through.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + " failed");
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key generation");
  return key;
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context
// supplies both certificates, since values like "hash" and "keyid:always" are computed from their
// keys or extensions.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  Check(extension != nullptr, "certificate extension");
  // X509_add_ext stores a copy, so the unique_ptr still frees the original; -1 appends it at the
  // end.
  Check(X509_add_ext(cert, extension.get(), -1) == 1, "adding an extension");
}

// An unsigned certificate for `key` named `common_name`, issued by `issuer`
// (null: self-issued).
Cert NewCertificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, long serial) {
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a small clock difference, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

// Must be the last change to a certificate, because the signature covers its names, key and
// extensions.
void Sign(X509* cert, EVP_PKEY* key) { Check(X509_sign(cert, key, EVP_sha256()) > 0, "signing"); }

// A null certificate or key is skipped, so one function writes both kinds of file. The key is
// written without a passphrase.
void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  Check(bio != nullptr, "opening a PEM file");
  if (cert != nullptr) Check(PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  if (key != nullptr) {
    Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing a key");
  }
}

// Single quotes for sh.
std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
      // quote added and the string reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// The files that MakeTestPKI writes into `folder`.
TestPKI PkiFiles(const std::filesystem::path& folder) {
  // The names are fixed, so another process can find the files from the folder alone.
  return {folder / "test-ca.pem", folder / "server-cert.pem", folder / "server-key.pem"};
}

}  // namespace

TestPKI MakeTestPKI(const TempDir& dir, const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses) {
  Key ca_key = NewKey();
  Cert ca = NewCertificate(ca_key.get(), "imgcollect test CA", nullptr, 1);
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Sign(ca.get(), ca_key.get());

  Key server_key = NewKey();
  const std::string common_name = dns_names.empty() ? "imgcollect test server" : dns_names.front();
  Cert server = NewCertificate(server_key.get(), common_name, ca.get(), 2);
  std::string names;
  for (const auto& dns : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Copies the key identifier from the CA certificate, which therefore needs its subject key
  // identifier before this point.
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!names.empty()) AddExtension(server.get(), ca.get(), NID_subject_alt_name, names);
  Sign(server.get(), ca_key.get());

  const TestPKI pki = PkiFiles(dir.path());
  // The CA's private key is not written out; it is freed on return, so the files cannot be used to
  // issue more certificates.
  WritePem(pki.ca_cert, ca.get(), nullptr);
  WritePem(pki.server_cert, server.get(), nullptr);
  WritePem(pki.server_key, nullptr, server_key.get());
  return pki;
}

std::optional<std::string> PrivateNamespaceUnavailable() {
  // A static initialised by a lambda, so the probe process runs at most once and later calls reuse
  // its answer. The cheap checks come first.
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (::geteuid() != 0) return "a private mount namespace needs root";
    if (::access(kUnshare, X_OK) != 0) return std::string(kUnshare) + " is missing";
    // A bind mount needs an existing target to cover.
    if (!std::filesystem::exists(kSystemBundle)) {
      return std::string("no CA bundle at ") + kSystemBundle + " to cover";
    }
    ProcessOptions options;
    options.args = {"-m", "--propagation", "private", "/bin/true"};
    options.time_limit = std::chrono::seconds(10);
    const ProcessResult probe = RunProcess(kUnshare, options);
    if (probe.exit_status != 0) return "unshare -m was refused: " + probe.err;
    return std::nullopt;
  }();
  return reason;
}

ProcessResult RunInPrivateNamespace(const std::string& program, const ProcessOptions& options,
                                    const NamespaceOptions& ns) {
  // The mounts are made by a shell inside the new namespace, which then
  // becomes the program.
  std::string script;
  if (!ns.ca_bundle.empty()) {
    // If a mount fails, the shell exits with 125 and the program does not start, so it cannot run
    // against the system's real files.
    script += "mount --bind " + ShellQuote(ns.ca_bundle.string()) + " " + kSystemBundle +
              " || exit 125;";
  }
  // The files shown inside live for the length of the run.
  TempDir files;
  if (!ns.hosts.empty()) {
    const std::filesystem::path hosts_file = files.Write("hosts", ns.hosts);
    script += " mount --bind " + ShellQuote(hosts_file.string()) + " /etc/hosts || exit 125;";
  }
  if (!ns.resolv_conf.empty()) {
    const std::filesystem::path resolv_file = files.Write("resolv.conf", ns.resolv_conf);
    script +=
        " mount --bind " + ShellQuote(resolv_file.string()) + " /etc/resolv.conf || exit 125;";
  }
  if (ns.private_network) script += " ip link set lo up || exit 125;";
  // exec keeps the process id, and unshare without --fork does so too. The process that RunProcess
  // times, kills and reaps is thus the program itself, not a wrapper around it.
  script += " exec \"$@\"";

  // The copy keeps the caller's environment, time limit, input and working folder; the arguments
  // alone are replaced.
  ProcessOptions wrapped = options;
  wrapped.args = {"-m", "--propagation", "private"};
  if (ns.private_network) wrapped.args.push_back("-n");
  // With sh -c, the word after the script becomes $0, so "$@" begins with the program, followed by
  // its own arguments.
  for (const std::string& arg : {std::string("/bin/sh"), std::string("-c"), script,
                                 std::string("imgcollect-namespace"), program}) {
    wrapped.args.push_back(arg);
  }
  wrapped.args.insert(wrapped.args.end(), options.args.begin(), options.args.end());
  return RunProcess(kUnshare, wrapped);
}

void ExpectInnerTestPasses(const std::string& inner, std::chrono::milliseconds limit) {
  // FAIL() returns from the function at once, which GoogleTest allows only in functions that
  // return void.
  if (auto why = PrivateNamespaceUnavailable()) FAIL() << *why;
  TempDir dir;
  const TestPKI pki = MakeTestPKI(dir, {"localhost"}, {"127.0.0.1"});
  ProcessOptions options;
  options.args = {"--gtest_filter=" + inner, "--gtest_also_run_disabled_tests"};
  // The inner test reads this through HandedDownPKI; `dir` outlives the run, so the files are
  // still there.
  options.env[kPkiFolderVariable] = dir.path().string();
  options.time_limit = limit;
  NamespaceOptions ns;
  ns.ca_bundle = pki.ca_cert;
  ns.hosts = "127.0.0.1 localhost\n";
  const ProcessResult run =
      RunInPrivateNamespace(std::filesystem::read_symlink("/proc/self/exe").string(), options, ns);
  // The exit status alone is not enough: it is also 0 when the filter matches no test or the test
  // skips itself. The output must therefore report one passed test and no skipped one.
  const bool passed = run.exit_status == 0 &&
                      run.out.find("[  PASSED  ] 1 test.") != std::string::npos &&
                      run.out.find("SKIPPED") == std::string::npos;
  EXPECT_TRUE(passed) << inner << " inside the namespace (exit status " << run.exit_status << "):\n"
                      << run.out << run.err;
}

std::optional<TestPKI> HandedDownPKI() {
  const char* folder = std::getenv(kPkiFolderVariable);
  // The variable is absent in an ordinary run, so an empty result tells a test that it was not
  // started by ExpectInnerTestPasses.
  if (folder == nullptr) return std::nullopt;
  return PkiFiles(folder);
}

}  // namespace imgcollect::test
