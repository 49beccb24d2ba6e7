/*
 * Checks LoadConfig against a table of file contents, each with the record it must load into or
 * the exact error text. Cases builds the rows with small helpers such as Loads and Fails. Each row
 * is written to a temporary file and run by two parameterised tests: one compares LoadConfig with
 * the row's expectation, the other checks that ReadConfigDocument gives the same result however
 * early it decodes. RowNames names the rows by their position, so Cases must return the same order
 * on each call. Two single tests cover a file that does not open and one that does not read.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "config_document.h"
#include "platform/platform.h"
#include "support/config_print.h"
#include "support/system_text.h"
#include "support/temp_dir.h"

namespace imgcollect {
namespace {

// A file's bytes and either the record it loads into or the whole description
// of why it does not.
struct Case {
  // Appears in failure output and, through RowNames, in the test's name. It need not be unique,
  // since RowNames numbers the names that collide.
  std::string name;
  // Written to the file as it stands. It may hold NUL bytes, as the UTF-16 rows do, and invalid
  // UTF-8.
  std::string bytes;
  // A file that loads but sets nothing still needs a function, [](Config&) {}, because an empty
  // one marks a row that must fail.
  std::function<void(Config&)> want_record;  // applied to an empty record
  std::string want_error;                    // used when want_record is empty
};

Case Loads(std::string name, std::string bytes, std::function<void(Config&)> fill) {
  return {std::move(name), std::move(bytes), std::move(fill), ""};
}
Case Fails(std::string name, std::string bytes, std::string error) {
  // The nullptr leaves want_record empty, which is how LoadsOrFails recognises a row that must
  // fail.
  return {std::move(name), std::move(bytes), nullptr, std::move(error)};
}
// A row with one integer, whose value is also part of the row's name. The values cover the written
// bases and the cut towards zero: "010" is octal 8 while "08" is decimal 8, "-2.9" gives -2, and
// "25e-1" is 2.5 and gives 2. "~" and an empty value are null and give 0.
Case MaxImages(std::string value, std::int64_t want) {
  // `want` is captured by value, because the function runs in the test, long after this call has
  // returned.
  return Loads("max_images " + value, "max_images: " + value + "\n", [want](Config& c) { c.MaxImages = want; });
}
// A row that checks one text through download_folder. C++ and YAML both use the backslash as an
// escape, so mind the layers: "C:\\\\Images" inside YAML double quotes is C:\\Images in the file
// and C:\Images once loaded. In plain and single-quoted text YAML leaves backslashes alone.
Case Text(std::string name, std::string bytes, std::string want) {
  return Loads(std::move(name), std::move(bytes), [want](Config& c) { c.DownloadFolder = want; });
}
std::string Unmarshal(std::vector<std::string> entries) {
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& e : entries) text += "\n  " + e;
  return text;
}
// A max_images value that does not fit, and how its type error shows it.
Case Unfit(std::string value, std::string shown) {
  return Fails("max_images " + value, "max_images: " + value + "\n",
               Unmarshal({"line 1: cannot unmarshal " + shown + " into int"}));
}
std::string Repeat(std::string_view s, int n) {
  std::string out;
  // A count of zero or less gives an empty string.
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
std::string Crlf(std::string_view text) {
  std::string out;
  // Each line feed gets a carriage return before it, so the input must use "\n" alone; "\r\n"
  // would become "\r\r\n".
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}
// UTF-16 with a byte-order mark, from ASCII text.
std::string Utf16(std::string_view ascii, bool big_endian) {
  // The mark comes first: FE FF for big-endian, FF FE for little-endian. A row that joins two such
  // texts removes the second mark with substr(2) where it wants none.
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    // The braces make a string of two characters; in parentheses the first would be taken as a
    // count. The zero byte is the high half of the unit, which is right for ASCII alone.
    out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
  }
  return out;
}
// `text` beginning `offset` bytes into the file, after one comment line.
std::string At(std::size_t offset, std::string_view text) {
  return "# " + std::string(offset - 3, 'p') + "\n" + std::string(text);
}
// "lol" expanded by `levels` levels of `width` aliases each, under keys no field has.
std::string AliasBomb(int levels, int width) {
  // The innermost list has nine words, and each level multiplies them by `width`. AliasBomb(9, 9)
  // is ten short lines that stand for 9^10, about 3.5 billion, words, so a reader that expanded
  // them would not finish in useful time.
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= levels; ++level) {
    std::string name = "l" + std::to_string(level), prev = "*l" + std::to_string(level - 1);
    // The first alias is written on its own and the other width - 1 with a comma before them, so
    // the list has no stray comma.
    doc += name + ": &" + name + " [" + prev + Repeat(", " + prev, width - 1) + "]\n";
  }
  // AliasBomb(3, 9) comes to 9^4 = 6561 words and lies close to the bound. Rows below add a list
  // of 60 plain items, which makes it load, and one of 40, which does not: the bound weighs the
  // work done through aliases against the size of the document.
  return doc;
}

// Mappings merged into each other five deep, `width` at each level, then
// `merges` pairs that each merge the deepest one into the record: each pair
// does little work through aliases, all of them together a great deal.
std::string ManyMergesOfANest(int width, int merges) {
  // The innermost mapping sets two real fields, so merging it is work that decoding has to do and
  // cannot skip as an unknown key.
  std::string doc = "a1: &a1 {cx: x, max_pages: 1}\n";
  for (int level = 2; level <= 5; ++level) {
    const std::string name = "a" + std::to_string(level), prev = "*a" + std::to_string(level - 1);
    // Four levels of `width` merges each give width^4 copies of a1 for a single merge of a5. With
    // a width of 19 that is 130321.
    doc += name + ": &" + name + " {<<: [" + prev + Repeat(", " + prev, width - 1) + "]}\n";
  }
  // The merge key stands here many times in the root mapping, and each pair is decoded on its own.
  // A bound that started afresh with each pair would not notice 3000 of them.
  return doc + Repeat("<<: *a5\n", merges);
}

// Sets each of the fields that FillFull lists, in the same order; a change here needs the same
// change there. "safe_search: off" is deliberately unquoted: YAML would read a boolean, but a text
// field keeps the word.
const char kFullConfig[] =
    "google_api_key: \"AIza-secret\"\n"
    "cx: \"0123:abc\"\n"
    "search_query: red cat\n"
    "image_type: photo\n"
    "safe_search: off\n"
    "max_images: 15\n"
    "results_per_page: 10\n"
    "max_pages: 3\n"
    "download_folder: images\n"
    "image_size: medium\n"
    "file_type: jpg\n"
    "search_language: lang_en\n"
    "search_region: us\n"
    "google_domain: google.com\n";

void FillFull(Config& c) {
  // The values are matched to the fields by position, so they must follow the order in which
  // Config declares them. Several neighbours are strings, and two of them swapped would still
  // compile.
  c = {"AIza-secret", "0123:abc", "red cat", "photo", "off", 15, 10, 3, "images", "medium", "jpg",
       "lang_en", "us", "google.com"};
}

// Builds the table afresh on each call. It is called once for the parameters and once for their
// names, so the rows must not depend on anything that changes between calls.
std::vector<Case> Cases() {
  // Exactly as many brackets as are allowed. The row therefore expects the type error of a
  // sequence in a text field and not the depth error, which comes with 10001.
  const std::string deep_flow = "cx: " + Repeat("[", 10000) + Repeat("]", 10000) + "\n";
  // Compact block sequences: each "- " opens a sequence one indentation deeper.
  const std::string deep_block = "cx: a\nx:\n" + Repeat("- ", 10000) + "x\n";
  // One sequence fewer than above: 9999 and the root mapping make 10000 levels, the deepest that
  // still loads.
  std::string ok_block = "x:\n" + Repeat("- ", 9999) + "x\n";
  // 9999 block sequences under cx (10000 levels with the root), then brackets.
  const std::string ok_block_then_flow = "cx:\n" + Repeat("- ", 9999);
  std::string nested_mappings;  // one level a line
  // Each key is indented one space more than the one before, so each line opens a mapping inside
  // the last. The "cx: top" that the row appends at the left margin closes all hundred at once and
  // must still reach the record.
  for (int i = 0; i < 100; ++i) nested_mappings += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";

  // Error rows give the whole description, including the line in the file. A syntax error, a tag
  // that does not fit its value or a bad merge stands alone, and the type errors collected before
  // it are dropped; that is why some rows contain a type error that their expected text does not
  // mention. Type errors by themselves are collected and reported together through Unmarshal.
  return {
      // The whole record, and documents without values.
      Loads("full", kFullConfig, FillFull),
      Loads("full with CRLF", Crlf(kFullConfig), FillFull),
      Loads("UTF-16LE with mark and CRLF, as Notepad saves", Utf16(Crlf(kFullConfig), false), FillFull),
      Loads("UTF-16LE with mark", Utf16(kFullConfig, false), FillFull),
      Loads("UTF-16BE with mark", Utf16(kFullConfig, true), FillFull),
      Loads("UTF-8 with mark", std::string("\xEF\xBB\xBF") + kFullConfig, FillFull),
      Loads("byte-order mark at a line start is a character", "max_images: 1\n\xEF\xBB\xBFmax_pages: 1\n",
            [](Config& c) { c.MaxImages = 1; }),
      Loads("byte-order mark inside values", "cx: a\xEF\xBB\xBF\nsearch_query: \"b\n\xEF\xBB\xBF c\"\n",
            [](Config& c) { c.CX = "a\xEF\xBB\xBF", c.SearchQuery = "b \xEF\xBB\xBF c"; }),
      Text("byte-order mark beside the character standing in for it",
           "download_folder: '\xEF\xB7\x90\n\xEF\xBB\xBFx\xEF\xB7\x90'\n", "\xEF\xB7\x90 \xEF\xBB\xBFx\xEF\xB7\x90"),
      // The file is read in pieces of 64 KiB; a character may straddle two.
      Loads("byte-order mark across two reads, 2 + 1", At(65534, "\xEF\xBB\xBFmax_pages: 1\n"), [](Config&) {}),
      Loads("byte-order mark across two reads, 1 + 2", At(65535, "\xEF\xBB\xBFmax_pages: 1\n"), [](Config&) {}),
      Fails("slash escape across two reads", At(65535 - 5, "cx: \"\\/\"\n"), "yaml: line 2: found unknown escape character"),
      Loads("byte-order mark twice at the start", "\xEF\xBB\xBF\xEF\xBB\xBF" "cx: a\n", [](Config&) {}),
      Loads("UTF-16 byte-order mark at a line start", Utf16("max_images: 1\n", false) + std::string("\xFF\xFE", 2) +
                                                         Utf16("max_pages: 1\n", false).substr(2),
            [](Config& c) { c.MaxImages = 1; }),
      Loads("flow mapping", "{cx: a, max_pages: 2}", [](Config& c) { c.CX = "a", c.MaxPages = 2; }),
      Fails("empty file", "", "EOF"),
      Fails("comments and blank lines", "# settings\n\n   \n# more\n", "EOF"),
      Loads("only ---", "---\n", [](Config&) {}),
      Loads("only ~", "~\n", [](Config&) {}),
      Loads("only null", "null", [](Config&) {}),
      Loads("later documents ignored", "cx: one\n---\ncx: two\n---\n\t: [ bad\n", [](Config& c) { c.CX = "one"; }),
      Loads("explicit document end", "cx: one\n...\n%%% not yaml {\n", [](Config& c) { c.CX = "one"; }),

      // Integers.
      MaxImages("15", 15), MaxImages("0", 0), MaxImages("-0", 0), MaxImages("1_000", 1000),
      MaxImages("1__0_0", 100), MaxImages("0x1F", 31), MaxImages("0X1f", 31), MaxImages("0x_1F", 31),
      MaxImages("0o17", 15), MaxImages("0O17", 15), MaxImages("017", 15), MaxImages("010", 8),
      MaxImages("0b1111", 15), MaxImages("0B11", 3), MaxImages("-0b101", -5), MaxImages("+5", 5),
      MaxImages("-0x10", -16), MaxImages("08", 8), MaxImages("0189", 189), MaxImages("12.9", 12),
      MaxImages("-2.9", -2), MaxImages(".5", 0), MaxImages(".9e1", 9), MaxImages("+.5e1", 5),
      MaxImages("1e3", 1000), MaxImages("1E2", 100), MaxImages("1.5e+1", 15), MaxImages("25e-1", 2),
      MaxImages("1.", 1), MaxImages("9223372036854775807", 9223372036854775807),
      MaxImages("-9223372036854775808", INT64_MIN), MaxImages("0x7FFFFFFFFFFFFFFF", INT64_MAX),
      MaxImages("9223372036854775807.9", INT64_MAX), MaxImages("-9223372036854775808.0", INT64_MIN),
      MaxImages("9.2e18", 9200000000000000000), MaxImages("!!float 7", 7), MaxImages("!!int 0x10", 16),
      MaxImages("!!float 2.5", 2), MaxImages("~", 0), MaxImages("null", 0), MaxImages("", 0),
      MaxImages("!!null", 0),
      // The ends of the range in every written base.
      MaxImages("-0x8000000000000000", INT64_MIN), MaxImages("0o777777777777777777777", INT64_MAX),
      MaxImages("-0o1000000000000000000000", INT64_MIN), MaxImages("0777777777777777777777", INT64_MAX),
      MaxImages("-01000000000000000000000", INT64_MIN), MaxImages("0b" + std::string(63, '1'), INT64_MAX),
      MaxImages("-0b1" + std::string(63, '0'), INT64_MIN), MaxImages("+9_223_372_036_854_775_807", INT64_MAX),
      MaxImages("-0x8000_0000_0000_0000", INT64_MIN),
      Loads("null resets an earlier value", "max_images: 5\ncx: a\nmax_images: ~\ncx: NULL\n", [](Config&) {}),

      // Text.
      Loads("plain words keep their characters",
            "safe_search: off\ncx: 0x10\nimage_size: 1e3\nfile_type: 2024-01-31\nsearch_region: yes\n"
            "image_type: .inf\nsearch_language: 9223372036854775808\ngoogle_domain: 012\n",
            [](Config& c) {
              // These words would be a boolean, a number, a date or infinity to YAML, yet a text
              // field takes them as written: "0x10" does not become "16", and 9223372036854775808,
              // one too many for max_images, is no problem here.
              c.SafeSearch = "off", c.CX = "0x10", c.ImageSize = "1e3", c.FileType = "2024-01-31";
              c.SearchRegion = "yes", c.ImageType = ".inf", c.SearchLanguage = "9223372036854775808";
              c.GoogleDomain = "012";
            }),
      Text("unquoted Windows path", "download_folder: C:\\Images\\cats\n", "C:\\Images\\cats"),
      Text("single-quoted Windows path", "download_folder: 'C:\\Images'\n", "C:\\Images"),
      Text("double-quoted doubled backslashes", "download_folder: \"C:\\\\Images\\\\cats\"\n", "C:\\Images\\cats"),
      Text("double-quoted escapes", "download_folder: \"a\\tb\\u00e9\\x41\"\n", "a\tb\xC3\xA9" "A"),
      Text("single quote doubled", "download_folder: 'it''s'\n", "it's"),
      Text("quoted null is text", "download_folder: \"~\"\n", "~"),
      Text("quoted empty", "download_folder: ''\n", ""),
      Text("literal block", "download_folder: |\n  a\n  b\n", "a\nb\n"),
      Text("folded block", "download_folder: >-\n  a\n  b\n", "a b"),
      Text("multi-line plain", "download_folder: a\n  b\n", "a b"),
      Text("comment after value", "download_folder: imgs # where\n", "imgs"),
      Text("hash inside a word", "download_folder: a#b\n", "a#b"),
      Text("colon inside a word", "download_folder: C:/img:x\n", "C:/img:x"),
      Text("UNC path", "download_folder: \\\\server\\share\n", "\\\\server\\share"),
      Text("UTF-8 text", "download_folder: Bilder/K\xC3\xA4tzchen \xF0\x9F\x90\xB1\n", "Bilder/K\xC3\xA4tzchen \xF0\x9F\x90\xB1"),
      Text("!!str on a number", "download_folder: !!str 10\n", "10"),
      Text("!!timestamp on a date", "download_folder: !!timestamp 2024-01-31\n", "2024-01-31"),
      Text("own tag", "download_folder: !mine x\n", "x"),
      Loads("non-specific tag keeps the text", "cx: ! 7\nsearch_query: ! null\nimage_type: ! yes\nsafe_search: ! ~\n",
            [](Config& c) { c.CX = "7", c.SearchQuery = "null", c.ImageType = "yes", c.SafeSearch = "~"; }),
      Text("!!binary", "download_folder: !!binary aGVsbG8=\n", "hello"),
      Text("!!binary over lines", "download_folder: !!binary |\n  aGVs\n  bG8h\n", "hello!"),
      Text("anchor and alias", "base: &dir shared\ndownload_folder: *dir\n", "shared"),

      // Keys.
      Loads("keys match exactly", "Max_Images: 5\nMAX_IMAGES: 6\nmax_images : 7\n", [](Config& c) { c.MaxImages = 7; }),
      Loads("quoted keys", "\"cx\": a\n'max_pages': 2\n\"a: b\": c\n", [](Config& c) { c.CX = "a", c.MaxPages = 2; }),
      Loads("unknown keys not decoded", "extra:\n  deep: [1, {x: y}]\nother: !!int zz\nmore: !!binary '!'\ncx: v\n",
            [](Config& c) { c.CX = "v"; }),
      Fails("unknown anchor under an unknown key", "extra: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"),
      Loads("unknown key with nested mapping", "options:\n  size: large\n  list: [a, b]\ncx: z\n",
            [](Config& c) { c.CX = "z"; }),
      Loads("repeated key: last wins", "cx: one\nmax_images: 1\ncx: two\nmax_images: 2\n",
            [](Config& c) { c.CX = "two", c.MaxImages = 2; }),
      Loads("flow key with an empty value before }", "x: {a: 1, b:}\ncx: ok\n", [](Config& c) { c.CX = "ok"; }),
      Loads("flow keys with empty values", "{cx: a, max_images:}\n", [](Config& c) { c.CX = "a"; }),
      Loads("flow pair with an empty value in a sequence", "x: [a:, b]\ny: {i:}\ncx: ok\n", [](Config& c) { c.CX = "ok"; }),
      Loads("flow pair with an empty value before ]", "x: [a:]\ncx: ok\n", [](Config& c) { c.CX = "ok"; }),
      Fails("flow key before a bracket", "cx: a\nx: {a:[1]}\n", "yaml: line 2: found unexpected ':'"),
      Text("colon before a comma outside brackets", "download_folder: a:,b\n", "a:,b"),
      Loads("null key", "~: x\n\"\": y\ncx: z\n", [](Config& c) { c.CX = "z"; }),
      Loads("alias as key", "k: &k cx\n*k : v\n", [](Config& c) { c.CX = "v"; }),

      // Merge key.
      Loads("merge: later keys override", "b: &b {cx: base, max_images: 3}\n<<: *b\ncx: own\n",
            [](Config& c) { c.CX = "own", c.MaxImages = 3; }),
      Loads("merge: overrides earlier keys", "b: &b {cx: base}\ncx: own\n<<: *b\n", [](Config& c) { c.CX = "base"; }),
      Loads("merge: earlier of a list wins", "a: &a {cx: A}\nb: &b {cx: B, max_pages: 2}\n<<: [*a, *b]\n",
            [](Config& c) { c.CX = "A", c.MaxPages = 2; }),
      Loads("merge: inline mapping", "<<: {cx: m, max_pages: 4}\n", [](Config& c) { c.CX = "m", c.MaxPages = 4; }),
      Loads("merge: tagged key", "!!merge <<: {cx: m}\n", [](Config& c) { c.CX = "m"; }),
      Loads("merge: nested merges", "a: &a {cx: A}\nb: &b {<<: *a, max_pages: 5}\n<<: *b\n",
            [](Config& c) { c.CX = "A", c.MaxPages = 5; }),
      Loads("merge: quoted key is no merge", "\"<<\": {cx: m}\n", [](Config&) {}),
      Loads("merge: key with the non-specific tag is no merge", "! <<: {cx: m}\n", [](Config&) {}),
      Fails("merge: scalar", "<<: 5\n", "yaml: map merge requires map or sequence of maps as the value"),
      Fails("merge: null", "<<:\n", "yaml: map merge requires map or sequence of maps as the value"),
      Fails("merge: list with a scalar", "<<: [{cx: a}, 5]\n", "yaml: map merge requires map or sequence of maps as the value"),
      Fails("merge: alias of a list", "s: &s [1]\n<<: *s\n", "yaml: map merge requires map or sequence of maps as the value"),
      Fails("merge: list of a list alias", "s: &s [1]\n<<: [*s]\n", "yaml: map merge requires map or sequence of maps as the value"),
      Fails("merge: drops earlier type errors", "max_images: x\n<<: 5\n", "yaml: map merge requires map or sequence of maps as the value"),

      // Aliases.
      Fails("unknown anchor", "cx: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"),
      Fails("anchor after alias", "cx: *a\nx: &a 1\n", "yaml: unknown anchor 'a' referenced"),
      Fails("alias contains itself", "--- &a\ncx: x\n<<: *a\n", "yaml: anchor 'a' value contains itself"),
      Loads("a few aliases", "a: &a {cx: shared, max_pages: 2}\nb: [*a, *a, *a]\n<<: [*a, *a]\nsearch_query: &q cats\nimage_type: *q\n",
            [](Config& c) { c.CX = "shared", c.MaxPages = 2, c.SearchQuery = "cats", c.ImageType = "cats"; }),
      Fails("alias bomb under unknown keys", AliasBomb(9, 9), "yaml: document contains excessive aliasing"),
      Fails("alias bomb merged", "a: &a {cx: x, max_pages: 1}\n" + [] {
              // Builds a bomb out of merges instead of lists. Each level merges the one before it
              // nine times, so nine levels stand for 9^9, about 387 million, merges of the first
              // mapping.
              std::string doc;
              // Starts as the alias of the mapping written before this function's text, and moves
              // on to the level just added at the end of each turn.
              std::string prev = "*a";
              for (int level = 1; level <= 9; ++level) {
                std::string name = "m" + std::to_string(level);
                doc += name + ": &" + name + " {<<: [" + prev + Repeat(", " + prev, 8) + "]}\n";
                prev = "*" + name;
              }
              // The levels themselves stand under unknown keys; it is this last merge into the
              // root that makes decoding go through them.
              return doc + "<<: " + prev + "\n";
            }(), "yaml: document contains excessive aliasing"),
      // Each merge does less work through aliases than one pair may do while
      // the file is read; their sum is what tells, before thousands of them
      // have been decoded.
      Fails("little aliasing a pair, much in all", ManyMergesOfANest(19, 3000), "yaml: document contains excessive aliasing"),

      // Nodes that decoding never reaches are not kept: an anchor anywhere can
      // still be used anywhere later, and everything still counts toward the
      // aliasing bound.
      Text("anchor under an unknown key as a value", "extra: {deep: [1, &v shared]}\ndownload_folder: *v\n", "shared"),
      Loads("anchor under an unknown key as a key", "extra: [&k search_query]\n*k : cats\n",
            [](Config& c) { c.SearchQuery = "cats"; }),
      Loads("anchor under an unknown key merged", "extra: [{x: &m {cx: m, max_pages: 2, y: [1]}}]\n<<: *m\n",
            [](Config& c) { c.CX = "m", c.MaxPages = 2; }),
      Loads("merge source in a skipped sequence, merged in a list",
            "extra: [&m {<<: {max_images: 4}, cx: m}, &n {cx: n, image_type: t}]\n<<: [*m, *n]\n",
            [](Config& c) { c.CX = "m", c.MaxImages = 4, c.ImageType = "t"; }),
      Fails("merged anchor under an unknown key with type errors",
            "extra:\n  - &m\n    max_pages: p\n    cx: [c]\n<<: *m\n",
            Unmarshal({"line 3: cannot unmarshal !!str `p` into int", "line 4: cannot unmarshal !!seq into string"})),
      Fails("self-merge under an unknown key", "extra: [&a {cx: x, <<: *a}]\n<<: *a\n",
            "yaml: anchor 'a' value contains itself"),
      Loads("self-merge under a key the merged mapping skips", "extra: &a {x: {<<: *a}, cx: x}\n<<: *a\n",
            [](Config& c) { c.CX = "x"; }),
      Fails("self-containing alias in a field's value", "cx: &a [*a, {<<: *a}]\n",
            Unmarshal({"line 1: cannot unmarshal !!seq into string"})),
      Fails("alias of a sequence as a key", "extra: &s [1]\n*s : v\n", Unmarshal({"line 1: cannot unmarshal !!seq into string"})),
      Fails("anchored value of a sequence key merged", "? [a]\n: &v {cx: x, max_pages: z}\n<<: *v\n",
            Unmarshal({"line 1: cannot unmarshal !!seq into string", "line 2: cannot unmarshal !!str `z` into int"})),
      Fails("alias bomb nested under an unknown key", "extra:\n  inner: {" + [] {
              // The same bomb as in the row with unknown keys at the root, but one mapping further
              // down, where a reader that skips unknown values must still count the aliases.
              std::string doc = AliasBomb(9, 9), flow;
              // Inside braces the entries are separated by commas, not line breaks. The last line
              // feed leaves a comma before the closing brace, which YAML permits in a flow
              // mapping.
              for (char ch : doc) flow += ch == '\n' ? std::string(", ") : std::string(1, ch);
              return flow;
            }() + "}\n", "yaml: document contains excessive aliasing"),
      Loads("nodes under unknown keys count toward the aliasing bound",
            AliasBomb(3, 9) + "filler: [" + Repeat("f, ", 59) + "f]\n", [](Config&) {}),
      Fails("few nodes do not", AliasBomb(3, 9) + "filler: [" + Repeat("f, ", 39) + "f]\n",
            "yaml: document contains excessive aliasing"),
      Fails("tagged unknown key is decoded", "!!int k: 1\n", "yaml: cannot decode !!str `k` as a !!int"),
      Loads("!!binary key naming a field", "!!binary Y3g=: v\n", [](Config& c) { c.CX = "v"; }),
      Loads("comma in a tag", "x: !,\nmax_pages: 1\n", [](Config& c) { c.MaxPages = 1; }),
      Fails("brackets in a tag", "max_images: !a[b],c 5\n", Unmarshal({"line 1: cannot unmarshal !a[b],c `5` into int"})),
      Fails("brackets in a tag inside brackets", "max_images: [!a[b] 5, x]\n", Unmarshal({"line 1: cannot unmarshal !!seq into int"})),
      Loads("comma in a tag, UTF-16LE", Utf16("x: !,\nmax_pages: 1\n", false), [](Config& c) { c.MaxPages = 1; }),
      Loads("flow key with an empty value, UTF-16BE", Utf16("x: {b:}\nmax_pages: 1\n", true), [](Config& c) { c.MaxPages = 1; }),
      Fails("slash escape, UTF-16BE", Utf16("cx: a\ncx: \"a\\/b\"\n", true), "yaml: line 2: found unknown escape character"),
      Fails("brace in a tag", "cx: a\nmax_images: !a{b} 5\n", "yaml: line 2: did not find expected whitespace or line break"),
      Fails("syntax error after a comma in a tag", "x: !a,b\ncx: a\nsearch_query: red: cat\n", "yaml: line 3: mapping values are not allowed in this context"),
      Fails("commas in more tags than are mended", Repeat("- !a,b c\n", 9), "yaml: line 9: did not find expected whitespace or line break"),
      Fails("two tags on one node, the first mended", "![ !<g,>", "yaml: line 1: did not find expected whitespace or line break"),
      Fails("flow key with an empty value, then more after the root", "{a:} x\n", "yaml: line 1: found unexpected ':'"),
      Loads("non-specific tag on an unknown key", "! k: [1]\n! cx: v\n", [](Config& c) { c.CX = "v"; }),
      Fails("huge sequence in a field", "cx: a\nmax_images:\n" + Repeat("- 1\n", 200000) + "max_pages: x\n",
            Unmarshal({"line 3: cannot unmarshal !!seq into int", "line 200003: cannot unmarshal !!str `x` into int"})),
      Fails("huge flow mapping in a field", "search_query: {" + Repeat("a: 1, ", 100000) + "b: 2}\n",
            Unmarshal({"line 1: cannot unmarshal !!map into string"})),

      // Explicit tags.
      Fails("!!int on a word", "max_images: !!int abc\n", "yaml: cannot decode !!str `abc` as a !!int"),
      Fails("!!int on a fraction", "cx: !!int 1.5\n", "yaml: cannot decode !!float `1.5` as a !!int"),
      Fails("!!float on a date", "max_images: !!float 2024-01-31\n", "yaml: cannot decode !!str `2024-01-31` as a !!float"),
      Fails("!!bool on a number", "cx: !!bool 1\n", "yaml: cannot decode !!int `1` as a !!bool"),
      Fails("!!null on a word", "cx: !!null x\n", "yaml: cannot decode !!str `x` as a !!null"),
      Fails("!!timestamp on a number", "cx: !!timestamp 12\n", "yaml: cannot decode !!int `12` as a !!timestamp"),
      Fails("!!binary invalid", "cx: !!binary 'not base64!'\n", "yaml: !!binary value contains invalid base64 data"),
      Fails("!!binary missing padding", "cx: !!binary aGk\n", "yaml: !!binary value contains invalid base64 data"),
      Fails("tag problem drops type errors", "max_images: x\ncx: !!int z\nmax_pages: w\n", "yaml: cannot decode !!str `z` as a !!int"),
      Fails("tag problem in a key", "!!int k: 1\n", "yaml: cannot decode !!str `k` as a !!int"),

      // Type errors.
      Fails("quoted number", "max_images: \"10\"\n", Unmarshal({"line 1: cannot unmarshal !!str `10` into int"})),
      Fails("single-quoted number", "max_images: '10'\n", Unmarshal({"line 1: cannot unmarshal !!str `10` into int"})),
      Fails("block scalar number", "max_images: |\n  10\n", Unmarshal({"line 1: cannot unmarshal !!str `10\n` into int"})),
      Fails("!!str number", "max_images: !!str 10\n", Unmarshal({"line 1: cannot unmarshal !!str `10` into int"})),
      Fails("boolean", "max_images: yes\n", Unmarshal({"line 1: cannot unmarshal !!bool `yes` into int"})),
      Fails("boolean off", "max_pages: OFF\n", Unmarshal({"line 1: cannot unmarshal !!bool `OFF` into int"})),
      Fails("date", "max_images: 2024-01-31\n", Unmarshal({"line 1: cannot unmarshal !!timestamp `2024-01-31` into int"})),
      Fails("date and time", "max_images: 2024-1-2T10:20:30Z\n", Unmarshal({"line 1: cannot unmarshal !!timestamp `2024-1-...` into int"})),
      Fails("not a date", "max_images: 2024-02-30\n", Unmarshal({"line 1: cannot unmarshal !!str `2024-02-30` into int"})),
      Fails("infinity", "max_images: -.inf\n", Unmarshal({"line 1: cannot unmarshal !!float `-.inf` into int"})),
      Fails("not a number", "max_images: .NaN\n", Unmarshal({"line 1: cannot unmarshal !!float `.NaN` into int"})),
      Fails("int64 max + 1", "max_images: 9223372036854775808\n", Unmarshal({"line 1: cannot unmarshal !!int `9223372...` into int"})),
      Fails("int64 min - 1", "max_images: -9223372036854775809\n", Unmarshal({"line 1: cannot unmarshal !!float `-922337...` into int"})),
      Fails("big decimal", "max_images: 9.3e18\n", Unmarshal({"line 1: cannot unmarshal !!float `9.3e18` into int"})),
      Fails("big negative decimal", "max_images: -9223372036854775808.5\n", Unmarshal({"line 1: cannot unmarshal !!float `-922337...` into int"})),
      Fails("hex above int64", "max_images: 0x8000000000000000\n", Unmarshal({"line 1: cannot unmarshal !!int `0x80000...` into int"})),
      // One past either end of the range, in every written base: without a
      // sign, up to 2^64 - 1 is still an integer, just too big.
      Unfit("+9223372036854775808", "!!float `+922337...`"), Unfit("9_223_372_036_854_775_808", "!!int `9_223_3...`"),
      Unfit("-9_223_372_036_854_775_809", "!!float `-9_223_...`"), Unfit("+0x8000000000000000", "!!str `+0x8000...`"),
      Unfit("-0x8000000000000001", "!!str `-0x8000...`"), Unfit("0x8000_0000_0000_0000", "!!int `0x8000_...`"),
      Unfit("0o1000000000000000000000", "!!int `0o10000...`"), Unfit("-0o1000000000000000000001", "!!str `-0o1000...`"),
      Unfit("01000000000000000000000", "!!int `0100000...`"), Unfit("-01000000000000000000001", "!!float `-010000...`"),
      Unfit("0b1" + std::string(63, '0'), "!!int `0b10000...`"), Unfit("-0b1" + std::string(62, '0') + "1", "!!str `-0b1000...`"),
      Unfit("0xFFFFFFFFFFFFFFFF", "!!int `0xFFFFF...`"),
      // Past 2^64: 2^64 + 2^62, where the digits read so far times the base
      // wrap around to a value above them that fits, and 2^64 in binary.
      Unfit("25000000000000000000", "!!float `2500000...`"), Unfit("-25000000000000000000", "!!float `-250000...`"),
      Unfit("25_000_000_000_000_000_000", "!!float `25_000_...`"), Unfit("0x14000000000000000", "!!str `0x14000...`"),
      Unfit("-0x1_4000_0000_0000_0000", "!!str `-0x1_40...`"), Unfit("0o2400000000000000000000", "!!str `0o24000...`"),
      Unfit("-0o2400000000000000000000", "!!str `-0o2400...`"), Unfit("02400000000000000000000", "!!float `0240000...`"),
      Unfit("-0_2400_0000_0000_0000_0000_00", "!!float `-0_2400...`"), Unfit("0b1" + std::string(64, '0'), "!!str `0b10000...`"),
      Unfit("-0b1" + std::string(64, '0'), "!!str `-0b1000...`"),
      Fails("thousands comma", "max_images: 1,000\n", Unmarshal({"line 1: cannot unmarshal !!str `1,000` into int"})),
      Fails("digits and letters", "max_images: 12abc\n", Unmarshal({"line 1: cannot unmarshal !!str `12abc` into int"})),
      Fails("bad fraction", "max_images: .5.5\n", Unmarshal({"line 1: cannot unmarshal !!str `.5.5` into int"})),
      Fails("word", "max_images: many\n", Unmarshal({"line 1: cannot unmarshal !!str `many` into int"})),
      Fails("ten bytes shown whole", "max_images: abcdefghij\n", Unmarshal({"line 1: cannot unmarshal !!str `abcdefghij` into int"})),
      Fails("eleven bytes cut", "max_images: abcdefghijk\n", Unmarshal({"line 1: cannot unmarshal !!str `abcdefg...` into int"})),
      Fails("own tag on a number", "max_images: !mine 10\n", Unmarshal({"line 1: cannot unmarshal !mine `10` into int"})),
      Fails("own tag on a sequence", "max_pages: !r\n- x\n", Unmarshal({"line 1: cannot unmarshal !!seq into int"})),
      Fails("own tag on a mapping", "cx: !r {a: 1}\n", Unmarshal({"line 1: cannot unmarshal !!map into string"})),
      Fails("!!map on a sequence", "google_api_key: !!map\n- x\n", Unmarshal({"line 1: cannot unmarshal !!seq into string"})),
      Fails("!!seq on a scalar", "max_images: !!seq 1\n", Unmarshal({"line 1: cannot unmarshal !!seq `1` into int"})),
      Fails("non-specific tag on a number", "results_per_page: ! 7\n", Unmarshal({"line 1: cannot unmarshal ! `7` into int"})),
      Fails("non-specific tag on words", "max_images: ! yes\nmax_pages: ! null\n",
            Unmarshal({"line 1: cannot unmarshal ! `yes` into int", "line 2: cannot unmarshal ! `null` into int"})),
      Fails("non-specific tag on a sequence", "max_images: ! [1]\n", Unmarshal({"line 1: cannot unmarshal !!seq into int"})),
      Fails("sequence into text", "search_query: [red, cat]\n", Unmarshal({"line 1: cannot unmarshal !!seq into string"})),
      Fails("mapping into held-only text", "cx: a\nfile_type:\n  a: 1\n", Unmarshal({"line 3: cannot unmarshal !!map into string"})),
      Fails("sequence into int", "max_pages:\n  - 1\n", Unmarshal({"line 2: cannot unmarshal !!seq into int"})),
      Fails("sequence as a key", "? [a, b]\n: 1\n", Unmarshal({"line 1: cannot unmarshal !!seq into string"})),
      Fails("root sequence", "- a\n- b\n", Unmarshal({"line 1: cannot unmarshal !!seq into Config"})),
      Fails("root scalar", "# c\nhello\n", Unmarshal({"line 2: cannot unmarshal !!str `hello` into Config"})),
      Fails("alias shows its anchor's line", "x: &x many\nmax_images: *x\n", Unmarshal({"line 1: cannot unmarshal !!str `many` into int"})),
      Fails("two errors in file order", "cx: a\nmax_pages: three\nsearch_query: q\nmax_images: ten\n",
            Unmarshal({"line 2: cannot unmarshal !!str `three` into int", "line 4: cannot unmarshal !!str `ten` into int"})),
      Fails("repeated key: each occurrence decoded", "max_images: a\nmax_images: 1\n",
            Unmarshal({"line 1: cannot unmarshal !!str `a` into int"})),
      Fails("merged errors where the merge stands", "m: &m {max_pages: p}\nmax_images: i\n<<: *m\ncx: [c]\n",
            Unmarshal({"line 2: cannot unmarshal !!str `i` into int", "line 1: cannot unmarshal !!str `p` into int",
                       "line 4: cannot unmarshal !!seq into string"})),

      // Reading and syntax.
      Fails("tab indentation", "cx: a\nsearch_query:\n\t- x\n", "yaml: line 3: found character that cannot start any token"),
      Fails("syntax error beats type errors", "max_images: many\nsearch_query:\n\t- x\n",
            "yaml: line 3: found character that cannot start any token"),
      Fails("double-quoted Windows path", "download_folder: \"C:\\Images\"\n", "yaml: line 1: found unknown escape character"),
      Fails("double-quoted slash escape", "cx: \"a\\/b\"\n", "yaml: line 1: found unknown escape character"),
      Fails("double-quoted slash escape on a later line", "cx: a\nsearch_query: \"x\n  y \\\\\\/\"\n",
            "yaml: line 3: found unknown escape character"),
      Fails("slash escape on line 3, CRLF", Crlf("cx: a\nsearch_query: b\ncx: \"a\\/b\"\n"),
            "yaml: line 3: found unknown escape character"),
      Fails("slash escape on line 3, UTF-16LE with CRLF", Utf16(Crlf("cx: a\nsearch_query: b\ncx: \"a\\/b\"\n"), false),
            "yaml: line 3: found unknown escape character"),
      Fails("slash escape on line 3, UTF-16BE with CRLF", Utf16(Crlf("cx: a\nsearch_query: b\ncx: \"a\\/b\"\n"), true),
            "yaml: line 3: found unknown escape character"),
      Fails("slash escape on line 3, CR alone", "cx: a\rsearch_query: b\rcx: \"a\\/b\"\r",
            "yaml: line 3: found unknown escape character"),
      Text("double-quoted escaped backslash before a slash", "download_folder: \"C:\\\\/x\"\n", "C:\\/x"),
      Text("slash after a backslash outside double quotes", "download_folder: C:\\/x\n", "C:\\/x"),
      Loads("slash escape in a comment or single quotes", "# a\\/b \"c\\/d\"\ncx: 'e\\/f'\n", [](Config& c) { c.CX = "e\\/f"; }),
      Fails("double-quoted Windows path, line 2", "cx: a\ndownload_folder: \"C:\\Images\"\n", "yaml: line 2: found unknown escape character"),
      Fails("unclosed quote", "cx: a\ndownload_folder: \"C:\n", "yaml: line 3: found unexpected end of stream"),
      Fails("mapping value in plain scalar", "cx: a\nsearch_query: red: cat\n", "yaml: line 2: mapping values are not allowed in this context"),
      Fails("key without colon", "cx: a\nmax_images\nmax_pages: 2\n", "yaml: line 3: could not find expected ':'"),
      Fails("bad indentation", "cx: a\n  max_pages: 2\nsearch_query: b\n", "yaml: line 2: mapping values are not allowed in this context"),
      Fails("item in a mapping", "cx: a\n- b\n", "yaml: line 1: did not find expected key"),
      Fails("unclosed bracket", "cx: [a, b\nmax_pages: 2\n", "yaml: line 1: did not find expected ',' or ']'"),
      Fails("structure problem on the first line", "...\n", "yaml: did not find expected node content"),
      Fails("control character", "cx: a\x01\n", "yaml: control characters are not allowed"),
      Fails("invalid UTF-8", "cx: \xFF\n", "yaml: invalid leading UTF-8 octet"),
      Fails("truncated UTF-8", "cx: \xC3", "yaml: incomplete UTF-8 octet sequence"),
      Fails("overlong byte-order mark at a line start", "max_images: 1\n\xF0\x8F\xBB\xBFmax_pages: 1\n",
            "yaml: invalid length of a UTF-8 sequence"),
      Fails("odd UTF-16", Utf16("cx: a\n", false) + "x", "yaml: incomplete UTF-16 character"),
      Loads("nesting of 10000", "x: " + Repeat("[", 9999) + Repeat("]", 9999) + "\n", [](Config&) {}),
      Loads("indentation nesting of 10000", ok_block, [](Config&) {}),
      Fails("10000 brackets under a block mapping", deep_flow, Unmarshal({"line 1: cannot unmarshal !!seq into string"})),
      Fails("brackets deeper than 10000", "cx: " + Repeat("[", 10001) + Repeat("]", 10001) + "\n",
            "yaml: line 1: exceeded max depth of 10000"),
      Fails("10000 brackets under 10000 indentations", ok_block_then_flow + Repeat("[", 10000) + Repeat("]", 10000) + "\n",
            Unmarshal({"line 2: cannot unmarshal !!seq into string"})),
      Fails("brackets deeper than 10000, unclosed", Repeat("[", 20000), "yaml: line 1: exceeded max depth of 10000"),
      Fails("brackets deeper than 10000, line 2", "cx: a\nx: " + Repeat("[", 10001), "yaml: line 2: exceeded max depth of 10000"),
      Fails("indentation deeper than 10000", deep_block, "yaml: line 3: exceeded max depth of 10000"),
      Loads("nested mappings", nested_mappings + "cx: top\n", [](Config& c) { c.CX = "top"; }),
  };
}

// Failure output names the row and shows the start of its file.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name << ": ";
  // Some rows hold hundreds of thousands of bytes, so 120 are shown; substr gives the whole text
  // when it is shorter.
  test_print::Quoted(std::string_view(c.bytes).substr(0, 120), os);
  if (c.bytes.size() > 120) *os << "... (" << c.bytes.size() << " bytes)";
}

// A test name for each row: its name with a sign or point that opens a word
// spelled out, every other run of characters but letters and digits made one
// "_", and a number added where two names would still meet.
std::vector<std::string> RowNames(const std::vector<Case>& cases) {
  // Has one entry for each row in the order of `cases`, because the names are looked up by the
  // row's index.
  std::vector<std::string> names;
  // Holds the names given out so far. GoogleTest does not accept two equal names within one suite.
  std::set<std::string> taken;
  for (const Case& c : cases) {
    std::string name;
    for (std::size_t i = 0; i < c.name.size(); ++i) {
      const char ch = c.name[i];
      // The test for i == 0 has to come first, since c.name[i - 1] would otherwise read before the
      // start.
      const bool word_start = i == 0 || c.name[i - 1] == ' ';
      // isalnum is undefined for negative values, and a char beyond ASCII can be negative, hence
      // the cast.
      if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
        name += ch;
      } else if (word_start && (ch == '-' || ch == '+' || ch == '.')) {
        // "max_images -0" becomes "max_images__minus_0" and, once doubled underscores are joined,
        // "max_images_minus_0". In "12.9" the point is inside a word and becomes a plain "_".
        name += ch == '-' ? "_minus_" : ch == '+' ? "_plus_" : "_dot_";  // -0 and 0 stay apart
      } else if (!name.empty() && name.back() != '_') {
        // Skipped at the start of a name and after another "_", so "!!str number" begins with
        // "str" and a run of signs gives a single "_".
        name += '_';
      }
    }
    while (name.find("__") != std::string::npos) name.replace(name.find("__"), 2, "_");
    while (!name.empty() && name.back() == '_') name.pop_back();
    // A name with no usable character becomes "row", and one that began with a sign, such as "-0",
    // becomes "row_minus_0".
    if (name.empty() || name.front() == '_') name.insert(0, "row");
    std::string unique = name;
    // insert reports whether the name was new, so the loop ends with a name that is already
    // entered in `taken`. The rows for "~" and for an empty value both come down to "max_images";
    // the later one becomes "max_images_2".
    for (int n = 2; !taken.insert(unique).second; ++n) unique = name + "_" + std::to_string(n);
    names.push_back(unique);
  }
  return names;
}

// Adds nothing of its own; it gives both TEST_P tests below the same parameter type, so that one
// instantiation feeds them.
class LoadConfigRow : public testing::TestWithParam<Case> {};

TEST_P(LoadConfigRow, LoadsOrFails) {
  const Case& c = GetParam();
  // Each test has its own folder, and `dir` must outlive the loading because the file lies in it.
  test::TempDir dir;
  const std::string path = dir.Write("config.yaml", c.bytes).string();
  Result<Config> got = LoadConfig(path);
  if (c.want_record) {
    // Starts as an empty record, so a field that the row does not set must come out of loading
    // with its default value.
    Config want;
    c.want_record(want);
    // ASSERT ends the test here, before got.value() is read from a result that holds an error, and
    // shows the error that was not expected.
    ASSERT_TRUE(got.ok()) << got.error().description;
    EXPECT_EQ(got.value(), want);
  } else {
    // The other way round: if the file loads after all, the record it gave is printed.
    ASSERT_FALSE(got.ok()) << testing::PrintToString(got.value());
    // Compares the whole text, so a change of wording, of a line number or of the order of errors
    // fails the row.
    EXPECT_EQ(got.error().description, c.want_error);
  }
}

// Pairs of the root mapping are decoded as soon as they are complete, up to
// some work through aliases, and the rest at the end of the document: where
// that switch happens changes nothing.
TEST_P(LoadConfigRow, SameWhereverDecodingWaitsForTheEnd) {
  const Case& c = GetParam();
  test::TempDir dir;
  const std::string path = dir.Write("config.yaml", c.bytes).string();
  // Holds `path` by reference, so it can be used only while this test runs.
  const auto reopen = [&path] { return platform::OpenForRead(path); };
  // Opens the file anew for each run, so that each reads from the first byte and not from where
  // the last one stopped.
  const auto read = [&](config_internal::EarlyDecoding early) {
    Result<platform::File> file = platform::OpenForRead(path);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return a result.
    EXPECT_TRUE(file.ok());
    return config_internal::ReadConfigDocument(file.value(), reopen, early);
  };
  // The run with default settings is the measure here, not the row's own expectation. A result
  // that is wrong under all settings alike is left to LoadsOrFails to find.
  const Result<Config> want = read({});
  // Three settings are compared with the default: no early decoding, early decoding with an alias
  // allowance of 0, and with one of 2. The small allowances move the switch into documents with
  // few aliases, where the default might not reach it.
  for (const config_internal::EarlyDecoding early :
       {config_internal::EarlyDecoding{false, 0}, config_internal::EarlyDecoding{true, 0},
        config_internal::EarlyDecoding{true, 2}}) {
    // Adds the setting to the failures reported in this turn; without it the three runs could not
    // be told apart.
    SCOPED_TRACE(testing::Message() << "early " << early.enabled << ", alias work " << early.alias_work);
    const Result<Config> got = read(early);
    // Both must load or both must fail before anything is compared, since a result holds either a
    // value or an error.
    ASSERT_EQ(got.ok(), want.ok());
    if (got.ok()) {
      EXPECT_EQ(got.value(), want.value());
    } else {
      EXPECT_EQ(got.error().description, want.error().description);
    }
  }
}

// The parameters come from one call of Cases and the names from another, and row.index joins them.
// That works because both calls give the same rows in the same order.
INSTANTIATE_TEST_SUITE_P(Rows, LoadConfigRow, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& row) {
                           // Static, so the table and its names are built once, at the first row,
                           // and not again for each of the several hundred.
                           static const std::vector<std::string> names = RowNames(Cases());
                           return names[row.index];
                         });

TEST(LoadConfig, FileThatCannotBeOpened) {
  test::TempDir dir;
  // The folder is new and nothing is written to it, so the file is certain to be missing.
  const std::string path = (dir.path() / "missing.yaml").string();
  Result<Config> got = LoadConfig(path);
  ASSERT_FALSE(got.ok());
  // The reason comes from a helper because the system words it, and the wording differs between
  // platforms.
  EXPECT_EQ(got.error().description, "open " + path + ": " + test::MissingFileReason());
}

TEST(LoadConfig, FileThatCannotBeRead) {
#ifdef _WIN32
  // GTEST_SKIP returns from the test, so the lines below do not run on Windows.
  GTEST_SKIP() << "a folder does not open for reading on Windows, so it gives no read failure";
#endif
  test::TempDir dir;
  const std::string path = dir.path().string();  // a folder opens but does not read
  Result<Config> got = LoadConfig(path);
  ASSERT_FALSE(got.ok());
  // A failed read comes back through the YAML reader and carries its "yaml: input error:" in
  // front, unlike the failed open above, which begins with "open".
  EXPECT_EQ(got.error().description, "yaml: input error: read " + path + ": Is a directory");
}

}  // namespace
}  // namespace imgcollect
