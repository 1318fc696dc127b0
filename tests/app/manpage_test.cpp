// The manual page (docs/tarnwick.1) against --help: a flag, an environment variable or a default
// that --help names and the manual lacks fails here, and so does a flag the manual documents
// that tarnwick would refuse as unknown.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/config.h"

using namespace tarnwick;

namespace {

// The manual as a reader sees its words: roff's "\-" is a hyphen, "\e" a backslash, and font
// changes ("\fB", "\fI", "\fR", "\fP") are dropped.
std::string manualText() {
  std::ifstream in(TARNWICK_MANPAGE);
  std::string roff((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::regex escapes(R"(\\f[BIRP]|\\f\(..)");
  std::string text = std::regex_replace(roff, escapes, "");
  text = std::regex_replace(text, std::regex(R"(\\-)"), "-");
  return std::regex_replace(text, std::regex(R"(\\e)"), "\\");
}

// The text between the section heading ".SH NAME" and the next heading.
std::string section(const std::string& text, const std::string& name) {
  std::size_t start = text.find("\n.SH " + name + "\n");
  if (start == std::string::npos) return "";
  start += 5 + name.size() + 1;
  return text.substr(start, text.find("\n.SH ", start) - start);
}

// Every first capture group of `re` in `text`.
std::set<std::string> captures(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// A long flag as a word of its own, not the tail of a longer word.
const std::regex kFlag(R"((?:^|[^A-Za-z0-9-])(--[a-z][a-z0-9-]*[a-z0-9]))");
const std::regex kVariable(R"(\b(TARNWICK_[A-Z0-9_]+)\b)");
// "(default :443)", "(default 1000)": a default of one word.
const std::regex kDefault(R"(\(default ([^ )]+)\))");

TEST(ManualPage, NamesEveryFlagVariableAndDefaultOfHelp) {
  const std::string manual = manualText();
  ASSERT_FALSE(manual.empty()) << "cannot read " << TARNWICK_MANPAGE;
  const std::string usage = usageText();

  const std::set<std::string> manualFlags = captures(section(manual, "OPTIONS"), kFlag);
  const std::set<std::string> helpFlags = captures(usage, kFlag);
  ASSERT_FALSE(helpFlags.empty());
  for (const std::string& flag : helpFlags) {
    EXPECT_TRUE(manualFlags.count(flag)) << flag << " is in --help but not under OPTIONS";
  }

  const std::set<std::string> manualVariables = captures(manual, kVariable);
  for (const std::string& variable : captures(usage, kVariable)) {
    EXPECT_TRUE(manualVariables.count(variable)) << variable << " is in --help, not the manual";
  }

  for (const std::string& value : captures(usage, kDefault)) {
    EXPECT_NE(manual.find(value), std::string::npos)
        << "the default " << value << " of --help is not in the manual";
  }
}

TEST(ManualPage, EveryFlagItDocumentsIsAccepted) {
  const std::set<std::string> flags = captures(section(manualText(), "OPTIONS"), kFlag);
  ASSERT_FALSE(flags.empty());
  auto noEnv = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto zeros = [](unsigned char* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) out[i] = 0;
  };
  for (const std::string& flag : flags) {
    SCOPED_TRACE(flag);
    Config config;
    std::string error;
    // The value may be refused for its form, or taken for a flag after a switch; the flag
    // itself must be known.
    ConfigOutcome outcome = parseConfig({flag, "127.0.0.1:0"}, noEnv, zeros, &config, &error);
    if (outcome == ConfigOutcome::Error) {
      EXPECT_EQ(error.find("unknown flag: " + flag), std::string::npos) << error;
    }
  }
}

}  // namespace
