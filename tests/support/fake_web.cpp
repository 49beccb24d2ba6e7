/*
 * Runs a scripted HTTP or HTTPS server on its own thread, and reserves loopback ports that refuse
 * connections. A GET request passes from the catch-all handler to Answer, which has Next log it
 * and choose the reply, then sends a plain body, a redirect or a body that stops early. One mutex
 * guards the scripts, counters and request log, because tests read and change them while the
 * server is answering. A path without a script gets a 404.
 */
#include "support/fake_web.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace imgcollect::test {

Reply Reply::Ok(std::string body, std::string content_type) {
  Reply reply;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply Reply::Status(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = "text/plain";
  return reply;
}

Reply Reply::BreaksOff(std::string body, std::size_t after) {
  Reply reply;
  reply.body = std::move(body);
  reply.cut_after = after;
  return reply;
}

Reply Reply::Redirect(std::string location) {
  Reply reply;
  reply.status = 302;
  reply.redirect = std::move(location);
  return reply;
}

// The handler and the thread both capture this State's address, so it must not move while the
// server runs; FakeWeb keeps it behind a unique_ptr.
struct FakeWeb::State {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::map<std::string, std::vector<Reply>> scripts;
  std::map<std::string, std::size_t> served;  // requests answered per path
  std::vector<SeenRequest> requests;

  // The reply for the next request to `path`, recorded as seen.
  std::optional<Reply> Next(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    // Logged before the script lookup, so requests that end in a 404 are counted too.
    requests.push_back({request.path, request.target});
    auto script = scripts.find(request.path);
    if (script == scripts.end() || script->second.empty()) return std::nullopt;
    // The last reply repeats once the script runs out: with two replies, requests 1, 2 and 3 get
    // indexes 0, 1 and min(2, 1) = 1.
    const std::size_t index = std::min(served[request.path]++, script->second.size() - 1);
    return script->second[index];
  }

  void Answer(const httplib::Request& request, httplib::Response& response) {
    const std::optional<Reply> reply = Next(request);
    if (!reply) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    response.status = reply->status;
    if (!reply->redirect.empty()) {
      response.set_redirect(reply->redirect, reply->status);
      return;
    }
    if (!reply->cut_after) {
      response.set_content(reply->body, reply->content_type);
      return;
    }
    // Copied into the provider below, which httplib calls after Answer has returned and reply is
    // gone.
    const std::string body = reply->body;
    const std::size_t after = *reply->cut_after;
    // Announces the full size but stops at `after`. With 100 bytes and after = 40, the first call
    // writes min(100, 40) = 40 bytes and the next, at offset 40, returns false, so the client
    // misses 60. An `after` at or beyond the size delivers the whole body.
    response.set_content_provider(
        body.size(), reply->content_type,
        [body, after](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset >= after) return false;  // closes the connection mid-body
          sink.write(body.data() + offset, std::min(length, after - offset));
          return true;
        });
  }

  void Start(const std::string& host, int wanted_port) {
    server->set_keep_alive_max_count(1);  // one request per connection: stops at once
    // httplib's default also sets SO_REUSEPORT, with which a second server could
    // bind the same port and take some of the first one's connections.
    server->set_socket_options([](socket_t sock) {
      int on = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      Answer(request, response);
    });
    if (wanted_port == 0) {
      port = server->bind_to_any_port(host);
    } else if (server->bind_to_port(host, wanted_port)) {
      port = wanted_port;
    }
    // Covers both ways of binding: a failed bind_to_port leaves port at 0, and bind_to_any_port
    // reports failure with a negative number. Throwing here, before the thread exists, leaves
    // nothing to join.
    if (port <= 0)
      throw std::runtime_error("cannot bind " + host + ":" + std::to_string(wanted_port));
    thread = std::thread([this] { server->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // stop() takes effect only on a running server, so returning earlier could leave the
    // destructor waiting on a thread that never ends. The wait lasts ten seconds at most.
    while (!server->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

FakeWeb::FakeWeb() : state_(std::make_unique<State>()) {
  state_->server = std::make_unique<httplib::Server>();
  state_->Start("127.0.0.1", 0);
}

FakeWeb::FakeWeb(const std::string& cert_file, const std::string& key_file, const std::string& host,
                 int port)
    : state_(std::make_unique<State>()) {
  auto server = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  // Checked while the pointer still has its SSLServer type; httplib reports a bad certificate or
  // key through is_valid(), not by throwing.
  if (!server->is_valid()) throw std::runtime_error("cannot load " + cert_file);
  state_->server = std::move(server);
  state_->Start(host, port);
}

// stop() makes listen_after_bind return, which lets join finish. Both must come before State is
// freed, since the thread still uses it.
FakeWeb::~FakeWeb() {
  state_->server->stop();
  if (state_->thread.joinable()) state_->thread.join();
}

// Resetting the counter makes a replaced script begin at its first reply; the request log is kept.
void FakeWeb::Script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(state_->mutex);
  state_->scripts[path] = std::move(replies);
  state_->served[path] = 0;
}

int FakeWeb::port() const { return state_->port; }

std::string FakeWeb::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

// Returns a copy made under the lock, so the caller can go through it while more requests arrive.
std::vector<SeenRequest> FakeWeb::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

int FakeWeb::Count(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->requests.begin(), state_->requests.end(),
                                        [path](const SeenRequest& r) { return r.path == path; }));
}

// Binds without ever listening, so connections are refused, while the open socket keeps other
// programs off the port. The zeroed sin_port lets the system choose a free one, which getsockname
// then reads back.
RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusedPort::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

}  // namespace imgcollect::test
