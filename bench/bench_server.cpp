// Loopback servers for the benchmarks, counting the connections they accept:
//
//   - the search service over HTTPS on 127.0.0.1:443 (when --cert and --key
//     are given): every page of /customsearch/v1 lists --links image links
//     on the image server, numbered from the page's start index (with
//     --link-port P, on port P of 127.0.0.1 instead: another server's);
//   - an image server over HTTP on 127.0.0.1:--image-port (0: a free port,
//     printed as "image port N" on standard output): /img/<bytes>/<name>
//     answers 200 with that many bytes, streamed from a 64 KiB block.
//
// With --page-gzip-bomb STATUS every search page is answered with that status
// and "Content-Encoding: gzip": about 1 MB of gzip that decodes to
// --page-gzip-bomb-bytes (default 1 GiB) of JSON-looking text, `{"items": [`
// followed by `{}, ` repeated. The gzip is made once, at start.
//
// It runs until SIGTERM or SIGINT, then writes its counts to --stats (or
// standard output): "<server> connections N requests N" per line.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <zlib.h>

namespace {

// Distinct peers (address and port) are distinct connections.
struct Counter {
  std::mutex mutex;
  std::set<std::pair<std::string, int>> peers;
  long requests = 0;

  void Saw(const httplib::Request& request) {
    std::lock_guard lock(mutex);
    peers.emplace(request.remote_addr, request.remote_port);
    ++requests;
  }
  std::string Line(const char* name) {
    std::lock_guard lock(mutex);
    return std::string(name) + " connections " + std::to_string(peers.size()) + " requests " +
           std::to_string(requests) + "\n";
  }
};

std::string Option(int argc, char** argv, const std::string& name, std::string fallback = {}) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

void KeepConnectionsOpen(httplib::Server& server) {
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(60);
  // No Nagle delay (the accepted connections inherit it from the listening
  // socket): without it a small response written in two parts (head, then
  // body) on a reused connection waits for the client's delayed
  // acknowledgement, about 40 ms per image, for every client alike.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
}

// A gzip stream (zlib's best compression) of `bytes` bytes of text: `{"items": [`,
// then `{}, ` repeated, cut off at `bytes`.
std::string GzipBomb(std::size_t bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  const std::string head = R"({"items": [)";
  // Four bytes: a repeat four bytes back is the cheapest copy gzip can write
  // (no extra distance bits), about 1 000 times smaller than its text.
  const std::string item = "{}, ";
  std::string chunk;
  while (chunk.size() < (1 << 20)) chunk += item;
  std::string gzip;
  char out[1 << 16];
  std::size_t fed = 0;
  bool first = true;
  for (;;) {
    std::string_view input = first ? std::string_view(head) : std::string_view(chunk);
    first = false;
    input = input.substr(0, std::min(input.size(), bytes - fed));
    fed += input.size();
    const int flush = fed == bytes ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    int result = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = sizeof out;
      result = deflate(&stream, flush);
      gzip.append(out, sizeof out - stream.avail_out);
    } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    if (flush == Z_FINISH) break;
  }
  deflateEnd(&stream);
  return gzip;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cert = Option(argc, argv, "--cert");
  const std::string key = Option(argc, argv, "--key");
  const int links = std::atoi(Option(argc, argv, "--links", "10").c_str());
  const long long image_bytes = std::atoll(Option(argc, argv, "--image-bytes", "1024").c_str());
  const int wanted_port = std::atoi(Option(argc, argv, "--image-port", "0").c_str());
  const int link_port = std::atoi(Option(argc, argv, "--link-port", "0").c_str());
  const std::string stats = Option(argc, argv, "--stats");
  const int bomb_status = std::atoi(Option(argc, argv, "--page-gzip-bomb", "0").c_str());
  const std::size_t bomb_bytes =
      std::stoull(Option(argc, argv, "--page-gzip-bomb-bytes", "1073741824"));
  const std::string bomb = bomb_status != 0 ? GzipBomb(bomb_bytes) : std::string();
  if (bomb_status != 0) {
    std::printf("page gzip bomb: %zu bytes of gzip for %zu bytes, status %d\n", bomb.size(),
                bomb_bytes, bomb_status);
  }

  // The servers' threads inherit the blocked signals; one thread waits for them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Counter image_count, search_count;
  static const std::string block(64 * 1024, '\xA5');

  httplib::Server images;
  KeepConnectionsOpen(images);
  images.Get(R"(/img/(\d+)/.*)", [&](const httplib::Request& request, httplib::Response& response) {
    image_count.Saw(request);
    const std::size_t size = std::stoull(request.matches[1]);
    response.set_content_provider(
        size, "image/jpeg", [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          (void)offset;
          return sink.write(block.data(), std::min(length, block.size()));
        });
  });
  const int image_port = wanted_port == 0 ? images.bind_to_any_port("127.0.0.1")
                                          : (images.bind_to_port("127.0.0.1", wanted_port) ? wanted_port : -1);
  if (image_port < 0) {
    std::fprintf(stderr, "cannot bind the image server\n");
    return 1;
  }
  std::printf("image port %d\n", image_port);
  std::fflush(stdout);
  std::thread image_thread([&] { images.listen_after_bind(); });

  std::unique_ptr<httplib::SSLServer> search;
  std::thread search_thread;
  if (!cert.empty()) {
    search = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    KeepConnectionsOpen(*search);
    search->Get("/customsearch/v1", [&](const httplib::Request& request, httplib::Response& response) {
      search_count.Saw(request);
      if (bomb_status != 0) {
        // A content type that the server library does not compress once more.
        response.status = bomb_status;
        response.set_header("Content-Encoding", "gzip");
        response.set_content(bomb, "application/json; charset=UTF-8");
        return;
      }
      const long start = std::atol(request.get_param_value("start").c_str());
      std::string page = R"({"kind":"customsearch#search","items":[)";
      for (int i = 0; i < links; ++i) {
        page += (i ? "," : "") + std::string(R"({"link":"http://127.0.0.1:)") +
                std::to_string(link_port != 0 ? link_port : image_port) + "/img/" +
                std::to_string(image_bytes) + "/" +
                std::to_string(start + i) + R"(.jpg"})";
      }
      response.set_content(page + "]}", "application/json");
    });
    if (!search->bind_to_port("127.0.0.1", 443)) {
      std::fprintf(stderr, "cannot bind 127.0.0.1:443\n");
      images.stop();
      image_thread.join();
      return 1;
    }
    search_thread = std::thread([&] { search->listen_after_bind(); });
  }
  std::printf("ready\n");
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  images.stop();
  image_thread.join();
  if (search) {
    search->stop();
    search_thread.join();
  }
  const std::string report = search_count.Line("search") + image_count.Line("images");
  if (stats.empty()) {
    std::fputs(report.c_str(), stdout);
  } else if (FILE* file = std::fopen(stats.c_str(), "w")) {
    std::fputs(report.c_str(), file);
    std::fclose(file);
  }
  return 0;
}
