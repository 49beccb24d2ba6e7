// The table of code points that quoting leaves as they are, against ICU's
// character database.
#include "web_printable.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace imgcollect::web {
namespace {

constexpr std::uint32_t kFirstBeyondAscii = 0x80;
constexpr std::uint32_t kLastCodePoint = 0x10FFFF;
// Mismatches listed in a failure before the rest are only counted.
constexpr std::size_t kListedMismatches = 20;

bool VersionAtMost(const UVersionInfo a, const UVersionInfo b) {
  return std::memcmp(a, b, U_MAX_VERSION_LENGTH) <= 0;
}

std::string VersionText(const UVersionInfo version) {
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(version, text);
  return text;
}

std::vector<bool> TableMembers() {
  std::vector<bool> members(kLastCodePoint + 1, false);
  for (const CodePointRange& range : kPrintableRanges) {
    for (std::uint32_t c = range.first; c <= range.last && c <= kLastCodePoint; ++c) members[c] = true;
  }
  return members;
}

// Letters, marks, numbers, punctuation and symbols.
bool IcuPrintable(UChar32 c) {
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

TEST(PrintableTable, RangesAreSortedDisjointMaximalAndBeyondAscii) {
  ASSERT_GT(std::size(kPrintableRanges), 0u);
  EXPECT_GE(kPrintableRanges[0].first, kFirstBeyondAscii);
  for (std::size_t i = 0; i < std::size(kPrintableRanges); ++i) {
    const CodePointRange& range = kPrintableRanges[i];
    EXPECT_LE(range.first, range.last) << "range " << i;
    EXPECT_LE(range.last, kLastCodePoint) << "range " << i;
    // Adjacent ranges would have been written as one.
    if (i > 0) {
      EXPECT_GT(range.first, kPrintableRanges[i - 1].last + 1) << "range " << i;
    }
  }
}

// Every code point that both the table's Unicode version and ICU's define is
// in the table exactly when ICU puts it in L, M, N, P or S. A code point that
// Unicode assigned after the table's version is not in the table. When ICU is
// the older one, the code points it does not know are not compared.
TEST(PrintableTable, MatchesIcuCategoriesForTheTablesVersion) {
  UVersionInfo table_version;
  u_versionFromString(table_version, kPrintableUnicodeVersion);
  UVersionInfo icu_version;
  u_getUnicodeVersion(icu_version);
  const bool icu_knows_table_version = VersionAtMost(table_version, icu_version);
  const UVersionInfo unassigned = {0, 0, 0, 0};

  const std::vector<bool> members = TableMembers();
  std::vector<std::uint32_t> mismatches;
  std::size_t compared = 0;
  for (std::uint32_t c = kFirstBeyondAscii; c <= kLastCodePoint; ++c) {
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    const bool assigned = std::memcmp(age, unassigned, U_MAX_VERSION_LENGTH) != 0;
    if (!icu_knows_table_version && !assigned) continue;
    const bool known_to_table = assigned && VersionAtMost(age, table_version);
    const bool want = known_to_table && IcuPrintable(static_cast<UChar32>(c));
    ++compared;
    if (members[c] != want) mismatches.push_back(c);
  }
  std::ostringstream listed;
  for (std::size_t i = 0; i < mismatches.size() && i < kListedMismatches; ++i) {
    listed << " U+" << std::hex << std::uppercase << std::setw(4) << std::setfill('0') << mismatches[i]
           << (members[mismatches[i]] ? " (in the table)" : "");
  }
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " code points differ between the table (Unicode "
                                  << kPrintableUnicodeVersion << ") and ICU (Unicode " << VersionText(icu_version)
                                  << "):" << listed.str();
  EXPECT_GT(compared, 0x10000u);
}

}  // namespace
}  // namespace imgcollect::web
