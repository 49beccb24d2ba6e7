// A scripted web server on loopback (cpp-httplib) for the run's tests: the
// search service and the image servers. Each path answers its requests with
// the replies scripted for it, one reply per request, the last one repeated;
// a path without a script answers 404. Every request is recorded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace imgcollect::test {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "image/jpeg";
  // The body is announced whole, but the connection closes after this many
  // of its bytes: the client sees a body that breaks off.
  std::optional<std::size_t> cut_after;
  // When set, a 302 to this address.
  std::string redirect;

  static Reply Ok(std::string body, std::string content_type = "image/jpeg");
  static Reply Status(int status, std::string body = {});
  static Reply BreaksOff(std::string body, std::size_t after);
  static Reply Redirect(std::string location);
};

struct SeenRequest {
  std::string path;    // decoded path
  std::string target;  // path and query exactly as on the request line
};

class FakeWeb {
 public:
  // Plain http on 127.0.0.1 and a free port.
  FakeWeb();
  // https with the given certificate and key, on `host` and `port`. Throws
  // when the port cannot be bound.
  FakeWeb(const std::string& cert_file, const std::string& key_file, const std::string& host,
          int port);
  ~FakeWeb();
  FakeWeb(const FakeWeb&) = delete;
  FakeWeb& operator=(const FakeWeb&) = delete;

  void Script(const std::string& path, std::vector<Reply> replies);

  int port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;

  std::vector<SeenRequest> requests() const;
  int Count(std::string_view path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A loopback address where nothing listens: a connection to it is refused at
// once. The port stays bound (without listening) for the object's life, so
// nothing else can take it.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  std::string Url(std::string_view path) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace imgcollect::test
