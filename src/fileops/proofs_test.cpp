#include "fileops/proofs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace orvo::fileops {
namespace {

constexpr const char* kTableHeading = "## What the tool may delete, run or trust";

// The names in backticks of the last column of each row of the README's
// table, by row; no rows when the section or its table is missing.
std::vector<std::set<std::string>> TablePredicates(const std::string& readme) {
  std::vector<std::set<std::string>> rows;
  std::istringstream in(readme);
  std::string line;
  bool in_section = false;
  int table_line = 0;
  const std::regex name("`([A-Za-z_][A-Za-z0-9_]*)`");
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) {
      if (in_section) break;
      in_section = line == kTableHeading;
      continue;
    }
    if (!in_section || !line.starts_with("|")) continue;
    // The header and the line under it name no predicates.
    if (++table_line <= 2) continue;
    std::string cell = line.substr(0, line.find_last_not_of(" |") + 1);
    cell = cell.substr(cell.rfind('|') + 1);
    std::set<std::string> names;
    for (std::sregex_iterator it(cell.begin(), cell.end(), name), end; it != end; ++it) {
      names.insert((*it)[1]);
    }
    rows.push_back(std::move(names));
  }
  return rows;
}

// The functions proofs.h declares at namespace scope.
std::set<std::string> DeclaredPredicates(const std::string& header) {
  std::set<std::string> names;
  std::istringstream in(header);
  std::string line;
  const std::regex declaration(R"(^[A-Za-z_][A-Za-z0-9_:<>]*\s+([A-Za-z_][A-Za-z0-9_]*)\()");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, declaration)) names.insert(m[1]);
  }
  return names;
}

// The README's table of what the tool may delete, run or trust is the one
// account of the proofs: every row names the predicates that enforce it,
// each of them is declared in fileops/proofs.h, and every predicate
// declared there is named by some row.
TEST(ProofsTest, TheReadmeTableAndTheHeaderNameTheSamePredicates) {
  const std::string readme = test_support::ReadText(ORVO_SOURCE_DIR "/README.md");
  const std::string header = test_support::ReadText(ORVO_SOURCE_DIR "/src/fileops/proofs.h");
  const auto rows = TablePredicates(readme);
  const auto declared = DeclaredPredicates(header);
  ASSERT_FALSE(rows.empty()) << "README.md has no table under \"" << kTableHeading << "\"";
  ASSERT_FALSE(declared.empty()) << "src/fileops/proofs.h declares no predicate";
  std::set<std::string> named;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_FALSE(rows[i].empty()) << "row " << i + 1 << " of the table names no predicate";
    for (const auto& n : rows[i]) {
      EXPECT_TRUE(declared.contains(n)) << n << " is named by the table but not declared";
      named.insert(n);
    }
  }
  for (const auto& n : declared) {
    EXPECT_TRUE(named.contains(n)) << n << " is declared but no row of the table names it";
  }
}

}  // namespace
}  // namespace orvo::fileops
