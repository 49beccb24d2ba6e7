// The whole program with configuration files that do not load: one report
// line (or one per type error), exit status 0, nothing created.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/process.h"

namespace imgcollect {
namespace {

using std::chrono::seconds;

// Runs the program in `dir`, with a limit against hangs.
test::ProcessResult RunIn(const test::TempDir& dir, std::vector<std::string> args = {}) {
  test::ProcessOptions options;
  options.working_dir = dir.path();
  options.args = std::move(args);
  options.time_limit = std::chrono::milliseconds(20000);
  return test::RunProcess(IMGCOLLECT_BINARY, options);
}

// The folder holds exactly these names.
void ExpectOnly(const test::TempDir& dir, std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  EXPECT_EQ(test::FileNames(dir.path()), names);
}

// Runs the program on a config.yaml of `doc`: exit status 0, the load error
// `want` as the whole output, and nothing created next to the file.
test::ProcessResult ExpectLoadError(const std::string& doc, const std::string& want,
                                    std::vector<std::string> args = {}) {
  test::TempDir dir;
  dir.Write("config.yaml", doc);
  test::ProcessResult r = RunIn(dir, std::move(args));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "❌ Error loading config: " + want + "\n");
  ExpectOnly(dir, {"config.yaml"});
  return r;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(E2EConfig, NoConfigFile) {
  test::TempDir dir;
  test::ProcessResult r = RunIn(dir);
  EXPECT_EQ(r.exit_status, 0);
  // One line; the reason after the name is the system's.
  EXPECT_TRUE(r.out.starts_with("❌ Error loading config: open config.yaml: ")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.err, "");
  ExpectOnly(dir, {});
}

TEST(E2EConfig, EmptyConfigFile) { ExpectLoadError("", "EOF"); }

TEST(E2EConfig, TwoWrongValuesThreeLinesNothingCreated) {
  ExpectLoadError(
      "google_api_key: k3y\ncx: c\nsearch_query: red cat\nmax_images: \"15\"\n"
      "results_per_page: ten\nmax_pages: 3\ndownload_folder: images\n",
      "yaml: unmarshal errors:\n"
      "  line 4: cannot unmarshal !!str `15` into int\n"
      "  line 5: cannot unmarshal !!str `ten` into int",
      /*args=*/{"--help", "other.yaml"});  // arguments are ignored
}

TEST(E2EConfig, SyntaxError) {
  ExpectLoadError("max_images: many\ndownload_folder: \"C:\\Images\"\n",
                  "yaml: line 2: found unknown escape character");
}

TEST(E2EConfig, NestingDeeperThan10000) {
  struct Case {
    std::string doc, want;
  };
  const Case cases[] = {
      // Brackets on the first line: no line number.
      {"cx: " + Repeat("[", 10001) + Repeat("]", 10001) + "\n", "yaml: line 1: exceeded max depth of 10000"},
      // Compact block sequences, each "- " one indentation deeper.
      {"cx: a\nx:\n" + Repeat("- ", 10000) + "x\n", "yaml: line 3: exceeded max depth of 10000"},
  };
  for (const Case& c : cases) {
    const test::ProcessResult r = ExpectLoadError(c.doc, c.want);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(E2EConfig, BillionLaughs) {
  std::string doc = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  std::string prev = "a";
  for (char name = 'b'; name <= 'i'; ++name) {
    const std::string alias = "*" + prev;
    doc += std::string(1, name) + ": &" + name + " [" + alias + Repeat(", " + alias, 8) + "]\n";
    prev = std::string(1, name);
  }
  doc += "search_query: *i\n";
  test::TempDir dir;
  dir.Write("config.yaml", doc);
  const auto start = std::chrono::steady_clock::now();
  test::ProcessResult r = RunIn(dir);
  EXPECT_FALSE(r.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(20));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "❌ Error loading config: yaml: document contains excessive aliasing\n");
  ExpectOnly(dir, {"config.yaml"});
}

}  // namespace
}  // namespace imgcollect
