// Image servers whose answers are not usable HTTP/1.1 responses: bytes past
// the end of a response on a kept connection, Content-Length fields that can
// be read two ways, malformed status lines, a switch of protocols nobody
// asked for, a header line too long to read. Each row downloads its links
// one after another through one client and one server for the whole table,
// so whatever a row leaves in the connection pool meets the next link: the
// lines, the files and the connection each request came on are checked.
// Where the libcurl in use refuses a head itself before the program gets its
// line (newer releases read some heads more strictly), the attempts fail all
// the same, with libcurl's words for the refusal as their cause.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage.h"
#include "support/http_raw.h"
#include "support/libcurl_text.h"
#include "support/process.h"
#include "web.h"

namespace imgcollect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::CurlReading;
using test::CurlText;
using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;

// A guard against hangs only: every row is decided well before it.
constexpr milliseconds kLimit = 5s;

const std::string kPoison = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nPOISON";

using Answer = std::function<void(RawConnection&)>;

// The head now, the body 200 ms later with `after` in the same write.
Answer BodyLater(std::string head, std::string body, std::string after = {}) {
  return [=](RawConnection& c) {
    c.Send(head);
    c.Wait(200ms);
    c.Send(body + after);
  };
}

Answer Bytes(std::string bytes, bool close = false) {
  return [=](RawConnection& c) {
    c.Send(bytes);
    if (close) c.Close();
  };
}

Answer Ok(std::string body) { return Bytes(RawHttpServer::Reply(200, body)); }

// Which connection a link's requests came on, next to the request before.
enum class Connection {
  kAny,
  kSame,  // the connection of the request before
  kNew,   // another one
};

struct Link {
  std::string name;  // the file name part of the link
  Answer answer;
  // The lines the download writes, with <link> for the link.
  std::vector<std::string> lines;
  std::optional<std::string> file;  // what the image file holds; none: no file
  Connection connection = Connection::kAny;
  milliseconds wait_before{0};  // before the download starts
};

struct Row {
  const char* name;
  std::vector<Link> links;
};

std::vector<std::string> Failed(const std::string& cause) {
  std::vector<std::string> lines;
  for (int n = 1; n <= 3; ++n) {
    lines.push_back("⚠️ Attempt " + std::to_string(n) + " failed for <link>: Get \"<link>\": " + cause);
  }
  lines.push_back("❌ Skipped after 3 failed attempts: <link>");
  return lines;
}

// The cause of a failed attempt at a head that the program refuses with
// `own`, and that a libcurl reading heads the `strict` way refuses itself
// first: libcurl's words for `refusal` then.
std::string Refused(std::string own, CurlReading strict, CurlText refusal) {
  return test::CurlReads(strict) ? test::CurlRefusalWords(refusal) : own;
}

std::vector<std::string> Stored() { return {"✅ Downloaded: <link>"}; }

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

std::vector<Row> Rows() {
  const std::string head5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // A libcurl that joins folded lines hands the program a folded framing
  // field as one line: the field then frames the body, and the connection
  // stays sound. Before, the program sees the fold and refuses the head, or
  // libcurl refuses the empty first line of a folded Content-Length itself.
  const bool unfolds = test::CurlReads(CurlReading::kUnfoldsFieldLines);
  const auto folded = [&](std::string response, std::string refused) {  // with a body of "hello"
    Link link{"a.jpg", Bytes(response), Failed(refused), std::nullopt};
    if (unfolds) {
      link.lines = Stored();
      link.file = "hello";
    }
    return link;
  };
  const Connection after_folded = unfolds ? Connection::kSame : Connection::kNew;
  return {
      {"a whole response after the body: the next link gets its own answer",
       {{"a.jpg", BodyLater(head5, "hello", kPoison), Stored(), "hello"},
        {"b.jpg", Bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
         {"⚠️ Skipping <link>, Status: 404"}, std::nullopt, Connection::kNew},
        {"c.jpg", Ok("c body"), Stored(), "c body", Connection::kSame}}},
      {"bytes that are no response after the body cost the next link nothing",
       {{"a.jpg", BodyLater(head5, "hello", "xyz\r\n\r\n"), Stored(), "hello"},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"bytes after the body, then the server closes",
       {{"a.jpg",
         [=](RawConnection& c) {
           BodyLater(head5, "hello", kPoison)(c);
           c.Close();
         },
         Stored(), "hello"},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"a response that arrives after an empty body, before the next request",
       {{"a.jpg",
         [](RawConnection& c) {
           c.Send("HTTP/1.1 204 No Content\r\n\r\n");
           c.Wait(50ms);
           c.Send(kPoison);
         },
         {"⚠️ Skipping <link>, Status: 204"}, std::nullopt},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew, 300ms}}},
      {"two differing lengths",
       {{"a.jpg", Bytes("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\nhello"),
         Failed(Refused(R"(differing Content-Length values "5" and "4")",
                        CurlReading::kStrictContentLength, CurlText::kContentLengthRefused)),
         std::nullopt},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"a Transfer-Encoding folded onto a second line",
       {folded("HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
               "Transfer-Encoding folded over several lines"),
        {"b.jpg", Ok("b body"), Stored(), "b body", after_folded}}},
      {"a Content-Length folded onto a second line",
       {folded("HTTP/1.1 200 OK\r\nContent-Length:\r\n 5\r\n\r\nhello",
               test::CurlRefusalWords(CurlText::kContentLengthRefused)),
        {"b.jpg", Ok("b body"), Stored(), "b body", after_folded}}},
      {"a length in hexadecimal",
       {{"a.jpg", Bytes("HTTP/1.1 200 OK\r\nContent-Length: 0x5\r\n\r\nhello"),
         Failed(Refused(R"(invalid Content-Length "0x5")", CurlReading::kStrictContentLength,
                        CurlText::kContentLengthRefused)),
         std::nullopt},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"a length past 64 bits, then the connection closes",
       {{"a.jpg", Bytes("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello", true),
         Failed(R"(Content-Length "99999999999999999999" too large)"), std::nullopt},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"a status line in lower case",
       {{"a.jpg", Bytes("http/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
         Failed(R"(malformed status line "http/1.1 200 OK")"), std::nullopt},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"two spaces before the status",
       {{"a.jpg", Bytes("HTTP/1.1  200 OK\r\nContent-Length: 5\r\n\r\nhello"),
         Failed(Refused(R"(malformed status line "HTTP/1.1  200 OK")",
                        CurlReading::kStrictStatusLine, CurlText::kStatusLineRefused)),
         std::nullopt},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"a switch of protocols nobody asked for, then a whole response",
       {{"a.jpg", Bytes("HTTP/1.1 101 Switching Protocols\r\n\r\n" + RawHttpServer::Reply(200, "x")),
         Failed("switch of protocols (status 101) that was not asked for"), std::nullopt},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"a header line of 150 000 bytes",
       {{"a.jpg", Bytes("HTTP/1.1 200 OK\r\nX-Long: " + std::string(150000, 'x') +
                        "\r\nContent-Length: 5\r\n\r\nhello"),
         Failed("response header line longer than 100 KiB"), std::nullopt},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"chunks beside a length: the chunks count, the connection is not kept",
       {{"a.jpg",
         Bytes("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5\r\nhello\r\n0\r\n\r\n"),
         Stored(), "hello"},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kNew}}},
      {"a sound response leaves its connection to the next link",
       {{"a.jpg", BodyLater(head5, "hello"), Stored(), "hello"},
        {"b.jpg", Ok("b body"), Stored(), "b body", Connection::kSame}}},
  };
}

TEST(ImageServerFraming, EachLinkGetsItsOwnAnswerOrNone) {
  const std::vector<Row> rows = Rows();
  std::mutex mutex;
  std::map<std::string, Answer> answers;  // by request target
  RawHttpServer server([&](const RawRequest& request, RawConnection& c) {
    Answer answer;
    {
      const std::lock_guard lock(mutex);
      answer = answers[request.target];
    }
    if (answer) return answer(c);
    c.Send(RawHttpServer::Reply(500, "unknown"));
  });
  WebClient client{web::ProxyEnvironment{}};  // one for the table: what a row leaves, the next meets
  test::TempDir dir;

  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.name);
    for (std::size_t l = 0; l < row.links.size(); ++l) {
      const Link& link = row.links[l];
      const std::string target = "/" + std::to_string(r) + "/" + link.name;
      {
        const std::lock_guard lock(mutex);
        answers[target] = link.answer;
      }
      const std::string address = server.Url(target);
      const std::size_t requests_before = server.requests().size();
      const int connection_before =
          requests_before == 0 ? 0 : server.requests()[requests_before - 1].connection;

      std::string output;
      const ReportWriter out([&](std::string_view line) { output += line; }, "");
      std::vector<milliseconds> pauses;
      DownloadOptions options;
      options.out = &out;
      options.time_limit = kLimit;
      options.sleep = [&](milliseconds pause) { pauses.push_back(pause); };
      if (link.wait_before > milliseconds(0)) std::this_thread::sleep_for(link.wait_before);
      const fs::path folder = dir.path() / std::to_string(r);
      fs::create_directories(folder);
      ASSERT_TRUE(DownloadImage(client, address, folder.string(), 0, options));

      std::string expected;
      for (const std::string& line : link.lines) expected += Replace(line, "<link>", address) + "\n";
      EXPECT_EQ(output, expected) << link.name;
      const fs::path file = folder / ("0-" + link.name);
      if (link.file) {
        EXPECT_EQ(test::ReadFile(file), *link.file) << link.name;
      } else {
        EXPECT_FALSE(fs::exists(file)) << link.name;
      }
      EXPECT_EQ(test::FileNames(folder), link.file ? std::vector<std::string>{"0-" + link.name}
                                                   : std::vector<std::string>{})
          << link.name;

      const std::vector<RawRequest> requests = server.requests();
      ASSERT_GT(requests.size(), requests_before) << link.name << ": its request never came";
      EXPECT_EQ(requests[requests_before].target, target) << link.name;
      const int connection = requests[requests_before].connection;
      if (link.connection == Connection::kSame) {
        EXPECT_EQ(connection, connection_before) << link.name;
      } else if (link.connection == Connection::kNew) {
        EXPECT_NE(connection, connection_before) << link.name;
      }
      fs::remove_all(folder);
    }
  }
}

}  // namespace
}  // namespace imgcollect
