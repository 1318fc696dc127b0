// The version is set once, in CMake's project(), and the binary reports it. The documents that
// repeat it by hand must follow a bump: the manual's header (man shows it in the footer), the
// changelog's newest section and the Debian changelog's newest entry. The package step also
// compares the Debian changelog, but only when a package is built; this runs with every test.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "app/config.h"

using namespace tarnwick;

namespace {

// "0.3.0" of "tarnwick 0.3.0 (abc1234)\n".
std::string reportedVersion() {
  std::smatch m;
  const std::string text = versionText();
  if (!std::regex_search(text, m, std::regex(R"(^tarnwick (\S+))"))) return "";
  return m[1];
}

// The first capture of the first line of `path` that `line` matches; `found` says whether one did.
std::string firstMatch(const std::string& path, const std::regex& line, bool* found) {
  std::ifstream in(path);
  *found = false;
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      *found = true;
      return m[1];
    }
  }
  return "";
}

TEST(ReleaseDocuments, NameTheVersionTheBinaryReports) {
  const std::string version = reportedVersion();
  ASSERT_FALSE(version.empty()) << versionText();

  struct Case {
    const char* file;
    const char* line;  // its first match carries the version
    const char* form;  // for the message
  };
  const Case cases[] = {
      {"docs/tarnwick.1", R"re(\.TH TARNWICK 1 "[^"]*" "tarnwick ([^"]+)" .*)re",
       R"(.TH TARNWICK 1 "DATE" "tarnwick VERSION" ...)"},
      // Newest first; an [Unreleased] section may stand above the newest version's.
      {"CHANGELOG.md", R"(## \[([0-9][^\]]*)\] - [0-9]{4}-[0-9]{2}-[0-9]{2})",
       "## [VERSION] - YYYY-MM-DD"},
      {"packaging/changelog", R"(tarnwick \(([^)]+)\) .*)", "tarnwick (VERSION) ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(TARNWICK_SOURCE_DIR) + "/" + c.file;
    bool found = false;
    const std::string named = firstMatch(path, std::regex(c.line), &found);
    if (!found) {
      ADD_FAILURE() << path << " has no line of the form " << c.form;
      continue;
    }
    EXPECT_EQ(named, version) << c.file << " names " << named << ", the project is at " << version;
  }
}

}  // namespace
