// Link extraction throughput on a large result page, measured beside
// simdjson parsing the same page:
//   - "extract": ExtractImageLinks, as the run calls it on a page body;
//   - "dom parse": simdjson's DOM parser building its tape of the whole page,
//     with nothing read out of it (the body is already padded, so no copy);
//   - "on-demand walk": simdjson On-Demand reading `items` and each `link`
//     as a string view, without checking or copying anything else.
//   links_bench [megabytes] [rounds]     (default 10 MB, 30 rounds)
// Each row gives the best and the median round in MB/s (10^6 bytes/s).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "search.h"

namespace {

// A page shaped like the service's answer: its header members, then results
// with the members an image result carries, until the page has `bytes`.
std::string MakePage(std::size_t bytes) {
  std::string page =
      R"({"kind":"customsearch#search","url":{"type":"application/json","template":)"
      R"("https://www.googleapis.com/customsearch/v1?q={searchTerms}&num={count?}"},)"
      R"("queries":{"request":[{"title":"Google Custom Search - red cat","totalResults":"1230000",)"
      R"("searchTerms":"red cat","count":10,"startIndex":1,"searchType":"image"}]},)"
      R"("searchInformation":{"searchTime":0.31,"totalResults":"1230000"},"items":[)";
  for (std::size_t i = 0; page.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) page += ',';
    page += R"({"kind":"customsearch#result","title":"Red cat \u2013 photo )" + n +
            R"( | Stock \"images\"","htmlTitle":"\u003cb\u003eRed cat\u003c/b\u003e photo )" + n +
            R"(","link":"https://images.example.com/photos/2024/)" + n +
            R"(/red-cat-sitting.jpg?w=1200\u0026h=800","displayLink":"images.example.com",)"
            R"("snippet":"A red cat sitting on a window sill","htmlSnippet":"A \u003cb\u003ered cat\u003c/b\u003e sitting",)"
            R"("mime":"image/jpeg","fileFormat":"image/jpeg","image":{"contextLink":"https://www.example.com/gallery/)" +
            n + R"(","height":800,"width":1200,"byteSize":)" + std::to_string(100000 + i) +
            R"(,"thumbnailLink":"https://encrypted-tbn0.gstatic.com/images?q=tbn:ANd9GcR)" + n +
            R"(","thumbnailHeight":100,"thumbnailWidth":150}})";
  }
  return page + "]}";
}

struct Row {
  const char* name;
  std::function<std::size_t()> run;  // gives a count that keeps the work alive
};

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 10;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  const std::string page = MakePage(static_cast<std::size_t>(megabytes * 1e6));
  const simdjson::padded_string padded(page);

  simdjson::dom::parser dom_parser;
  simdjson::ondemand::parser od_parser;
  const std::vector<Row> rows = {
      {"extract", [&] { return imgcollect::ExtractImageLinks(page).size(); }},
      {"dom parse",
       [&] {
         simdjson::dom::element root;
         if (dom_parser.parse(padded).get(root)) std::abort();
         return std::size_t{1};
       }},
      {"on-demand walk",
       [&] {
         std::size_t count = 0;
         simdjson::ondemand::document doc = od_parser.iterate(padded);
         for (auto item : doc["items"].get_array()) {
           std::string_view link;
           if (item["link"].get_string().get(link)) std::abort();
           count += link.empty() ? 0 : 1;
         }
         return count;
       }},
  };

  std::printf("page: %zu bytes, %zu links\n", page.size(), imgcollect::ExtractImageLinks(page).size());
  std::printf("%-16s %12s %12s\n", "reader", "best MB/s", "median MB/s");
  for (const Row& row : rows) {
    std::vector<double> rates;
    std::size_t sink = 0;
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      sink += row.run();
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      rates.push_back(static_cast<double>(page.size()) / 1e6 / took.count());
    }
    std::sort(rates.begin(), rates.end());
    std::printf("%-16s %12.0f %12.0f   (%zu)\n", row.name, rates.back(), rates[rates.size() / 2],
                sink / static_cast<std::size_t>(rounds));
  }
  return 0;
}
