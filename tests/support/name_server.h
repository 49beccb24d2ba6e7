// A name server of the test's own on 127.0.0.1:53, for a test that runs in a
// private network namespace whose /etc/resolv.conf names it (see
// NamespaceOptions::resolv_conf in support/tls.h and kSilentResolvConf).
//
// It answers the queries for the names it is given, each after its own delay,
// with 127.0.0.1 for A and no address for any other type, and never answers a
// query for any other name: to the C library that name's server has gone
// silent, and it waits for it until its own time limit. It also listens on
// TCP port 53 and holds each connection without an answer. The destructor
// stops it and joins its thread; it never outlives its test.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process.h"

namespace imgcollect::test {

// An /etc/resolv.conf that names only the server above, with options that
// make glibc wait long for a silent server: two rounds of 15 s each, so a
// lookup of a name the server drops ends after about 30 s.
inline constexpr std::string_view kSilentResolvConf =
    "nameserver 127.0.0.1\noptions timeout:15 attempts:2\n";

// Runs the tests of this executable that `gtest_filter` names (DISABLED_
// ones included) inside a private network and mount namespace whose
// /etc/resolv.conf is kSilentResolvConf and whose /etc/hosts names only
// localhost, with the environment variable `inside` set to "1" (so that the
// inner test knows it is inside), and gives how the run ended.
ProcessResult RunBehindSilentNameServer(const std::string& gtest_filter, const char* inside);

class TestNameServer {
 public:
  // Binds 127.0.0.1:53 (UDP and TCP) and starts serving the names of
  // `answer_delays`, each answered after its delay; throws
  // std::runtime_error when it cannot. Names are compared ignoring ASCII
  // case, without a final dot.
  explicit TestNameServer(const std::map<std::string, std::chrono::milliseconds>& answer_delays);
  ~TestNameServer();
  TestNameServer(const TestNameServer&) = delete;
  TestNameServer& operator=(const TestNameServer&) = delete;

  // How many queries (UDP datagrams) asked for `name` so far, answered or not.
  int QueriesFor(std::string_view name) const;
  // How many answers for `name` have been sent so far.
  int AnswersSentFor(std::string_view name) const;

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::string name;
    std::string reply;
    std::vector<unsigned char> peer;  // a sockaddr_in
  };
  void Serve();
  void Take(const unsigned char* query, std::size_t size, const void* peer, std::size_t peer_size);

  std::map<std::string, std::chrono::milliseconds> delays_;  // by name, lower case
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd: the destructor's signal to stop
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;     // the name of every query, lower case
  std::vector<std::string> answered_;  // the name of every answer sent, lower case
  std::vector<Pending> pending_;       // owned by the serving thread
  std::vector<int> held_;              // TCP connections held, owned by the serving thread
  std::thread thread_;
};

}  // namespace imgcollect::test
