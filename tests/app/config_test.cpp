// Start-up settings: flags over environment variables, address forms checked before anything
// listens, the default session token made from an injected random source, and the bounded
// reading of a file the settings name.
#include "app/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/tarnwick.h"

using namespace tarnwick;

// For readable failures; beside ConfigOutcome, where gtest looks for it.
namespace tarnwick {
void PrintTo(ConfigOutcome outcome, std::ostream* os) {
  *os << (outcome == ConfigOutcome::Run       ? "Run"
          : outcome == ConfigOutcome::Help    ? "Help"
          : outcome == ConfigOutcome::Version ? "Version"
                                              : "Error");
}
}  // namespace tarnwick

namespace {

// A random source that must never be asked: for runs where a token is configured.
void noRandom(unsigned char*, std::size_t) { ADD_FAILURE() << "random source used"; }

// A pinned pseudo-random source, so that a token is reproducible from its seed.
RandomSource seeded(unsigned seed) {
  auto engine = std::make_shared<std::mt19937>(seed);
  return [engine](unsigned char* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<unsigned char>((*engine)() & 0xff);
  };
}

// Hands out `bytes` in order, then `rest` for ever.
RandomSource scripted(std::vector<unsigned char> bytes, unsigned char rest) {
  auto pos = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), rest, pos](unsigned char* out, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i, ++*pos) out[i] = *pos < bytes.size() ? bytes[*pos] : rest;
  };
}

bool hasTokenForm(const std::string& token) {
  if (token.size() != 36) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? token[i] != '-' : (token[i] < 'a' || token[i] > 'z')) return false;
  }
  return true;
}

class ParseConfig : public ::testing::Test {
 protected:
  EnvLookup env() const {
    return [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  ConfigOutcome parse(const std::vector<std::string>& args,
                      const RandomSource& random = seeded(1)) {
    error.clear();
    return parseConfig(args, env(), random, &config, &error);
  }

  std::map<std::string, std::string> vars;
  Config config;
  std::string error;
};

TEST_F(ParseConfig, DefaultsWithNothingSet) {
  ASSERT_EQ(parse({}), ConfigOutcome::Run) << error;
  EXPECT_EQ(config.httpsAddr, ":443");
  EXPECT_EQ(config.httpAddr, ":8080");
  EXPECT_EQ(config.maxBodyBytes, std::size_t{64} << 20);
  EXPECT_EQ(config.settings.maxStateBytes, std::size_t{1} << 30);
  EXPECT_EQ(config.settings.authUser, "");
  EXPECT_EQ(config.settings.authPassword, "");
  EXPECT_TRUE(hasTokenForm(config.settings.authToken)) << config.settings.authToken;
}

// The library's options that the binary has too start where the binary does with nothing
// set, so that a test against an embedded server sees the bounds a process would apply.
TEST_F(ParseConfig, LibraryOptionsStartFromTheseDefaults) {
  ASSERT_EQ(parse({}), ConfigOutcome::Run) << error;
  const tarnwick::Options options;
  EXPECT_EQ(options.maxBodyBytes, config.maxBodyBytes);
  EXPECT_EQ(options.maxStateBytes, config.settings.maxStateBytes);
  EXPECT_EQ(options.journalSize, config.journalSize);
  EXPECT_EQ(options.user, config.settings.authUser);
  EXPECT_EQ(options.password, config.settings.authPassword);
  EXPECT_EQ(options.adminAddress, config.adminAddr);
}

TEST_F(ParseConfig, EnvironmentValues) {
  vars = {{"TARNWICK_HTTPS_ADDR", "127.0.0.1:8443"},
          {"TARNWICK_HTTP_ADDR", "[::1]:8081"},
          {"TARNWICK_MAX_BODY_BYTES", "1000"},
          {"TARNWICK_MAX_STATE_BYTES", "2000"},
          {"TARNWICK_TOKEN", "tok-from-env"},
          {"TARNWICK_USER", "admin"},
          {"TARNWICK_PASSWORD", "secret"}};
  ASSERT_EQ(parse({}, noRandom), ConfigOutcome::Run) << error;
  EXPECT_EQ(config.httpsAddr, "127.0.0.1:8443");
  EXPECT_EQ(config.httpAddr, "[::1]:8081");
  EXPECT_EQ(config.maxBodyBytes, 1000u);
  EXPECT_EQ(config.settings.maxStateBytes, 2000u);
  EXPECT_EQ(config.settings.authToken, "tok-from-env");
  EXPECT_EQ(config.settings.authUser, "admin");
  EXPECT_EQ(config.settings.authPassword, "secret");
}

TEST_F(ParseConfig, FlagWinsOverEnvironmentInBothForms) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"--flag value",
       {"--https-addr", ":9443", "--http-addr", "localhost:9080", "--max-body-bytes", "10",
        "--max-state-bytes", "20"}},
      {"--flag=value",
       {"--https-addr=:9443", "--http-addr=localhost:9080", "--max-body-bytes=10",
        "--max-state-bytes=20"}},
      {"forms mixed",
       {"--https-addr=:9443", "--http-addr", "localhost:9080", "--max-body-bytes=10",
        "--max-state-bytes", "20"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is malformed throughout: only the values that win may be checked.
    vars = {{"TARNWICK_HTTPS_ADDR", "bogus"},
            {"TARNWICK_HTTP_ADDR", "bogus"},
            {"TARNWICK_MAX_BODY_BYTES", "lots"},
            {"TARNWICK_MAX_STATE_BYTES", "lots"}};
    ASSERT_EQ(parse(c.args), ConfigOutcome::Run) << error;
    EXPECT_EQ(config.httpsAddr, ":9443");
    EXPECT_EQ(config.httpAddr, "localhost:9080");
    EXPECT_EQ(config.maxBodyBytes, 10u);
    EXPECT_EQ(config.settings.maxStateBytes, 20u);
  }
}

TEST_F(ParseConfig, LaterFlagWins) {
  ASSERT_EQ(parse({"--http-addr", ":1", "--http-addr=:2"}), ConfigOutcome::Run) << error;
  EXPECT_EQ(config.httpAddr, ":2");
}

TEST_F(ParseConfig, AcceptedAddressForms) {
  const std::vector<std::string> addrs = {
      ":0", ":65535", "0.0.0.0:80", "[::]:443", "[::1]:8443", "example.test:1", "127.0.0.1:8080"};
  for (const auto& addr : addrs) {
    SCOPED_TRACE(addr);
    ASSERT_EQ(parse({"--http-addr", addr, "--https-addr=" + addr}), ConfigOutcome::Run) << error;
    EXPECT_EQ(config.httpAddr, addr);
    EXPECT_EQ(config.httpsAddr, addr);
  }
}

TEST_F(ParseConfig, RefusedWithOneLineNamingTheCulprit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string culprit;  // the error names it
  };
  const std::vector<Case> cases = {
      {"unknown flag", {"--port", "80"}, {}, "--port"},
      {"unknown flag after good ones", {"--http-addr", ":1", "--verbose"}, {}, "--verbose"},
      {"bare word", {"serve"}, {}, "serve"},
      {"flag without its value", {"--http-addr"}, {}, "--http-addr"},
      {"port without colon", {"--http-addr", "8080"}, {}, "8080"},
      {"unbracketed IPv6", {"--https-addr", "::1:443"}, {}, "::1:443"},
      {"bracket without colon", {"--https-addr=[::1]443"}, {}, "[::1]443"},
      {"unclosed bracket", {"--https-addr=[::1:443"}, {}, "[::1:443"},
      {"port too large", {"--http-addr=:99999"}, {}, ":99999"},
      {"port 65536", {"--http-addr=:65536"}, {}, ":65536"},
      {"empty port", {"--http-addr=host:"}, {}, "host:"},
      {"negative port", {"--http-addr=:-1"}, {}, ":-1"},
      {"port with letters", {"--http-addr=:80a"}, {}, ":80a"},
      {"empty address", {"--http-addr="}, {}, "HTTP"},
      {"bad address from the environment", {}, {{"TARNWICK_HTTPS_ADDR", "443"}}, "443"},
      {"body bound not a number", {"--max-body-bytes=64MiB"}, {}, "64MiB"},
      {"body bound negative", {"--max-body-bytes=-1"}, {}, "-1"},
      {"state bound overflows",
       {"--max-state-bytes=18446744073709551616"},
       {},
       "18446744073709551616"},
      {"bad bound from the environment", {}, {{"TARNWICK_MAX_STATE_BYTES", "x"}}, "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vars = c.vars;
    EXPECT_EQ(parse(c.args, noRandom), ConfigOutcome::Error);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_NE(error.find(c.culprit), std::string::npos) << error;
  }
}

// The binary and the library go through the one validation; only the library's own rules and
// names differ. The binary resolves host names when it listens, the library never does.
TEST(ValidateConfig, OneCheckUnderEachCallersRules) {
  struct Case {
    const char* name;
    void (*set)(Config&);
    std::string valueError;
    std::string flagError;     // under kFlagRules
    std::string libraryError;  // under kLibraryRules
  };
  const std::string nameRefused =
      "invalid HTTPS address \"example.test:0\": the host must be an IPv4 address, an IPv6 "
      "address in brackets or localhost (no name is looked up)";
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, "", "", ""},
      {"a host name", [](Config& c) { c.httpsAddr = "example.test:0"; }, "", "", nameRefused},
      {"an IPv6 host that is no address", [](Config& c) { c.adminAddr = "[v6]:0"; }, "", "",
       "invalid admin address \"[v6]:0\": the host must be an IPv6 address inside the brackets "
       "(no name is looked up)"},
      {"half a pair of files", [](Config& c) { c.tlsCert = "chain.pem"; }, "",
       "--tls-cert needs --tls-key: a certificate without its key",
       "tlsCertFile needs tlsKeyFile: a certificate without its key"},
      {"a bad form before a bad value", [](Config& c) { c.httpAddr = "8080"; }, "bad value",
       "invalid HTTP address \"8080\": missing port",
       "invalid HTTP address \"8080\": missing port"},
      {"a bad value before half a pair", [](Config& c) { c.tlsKey = "key.pem"; }, "bad value",
       "bad value", "bad value"},
      {"half a pair before a host name",
       [](Config& c) {
         c.httpsAddr = "example.test:0";
         c.tlsKey = "key.pem";
       },
       "", "--tls-key needs --tls-cert: a key without its certificate",
       "tlsKeyFile needs tlsCertFile: a key without its certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config flags, library;
    c.set(flags);
    c.set(library);
    EXPECT_EQ(validateConfig(&flags, kFlagRules, c.valueError), c.flagError);
    EXPECT_EQ(validateConfig(&library, kLibraryRules, c.valueError), c.libraryError);
  }

  // The library names localhost (in any case) by its address; the binary leaves it to the
  // resolver.
  Config flags, library;
  flags.httpAddr = library.httpAddr = "LocalHost:0";
  ASSERT_EQ(validateConfig(&flags, kFlagRules), "");
  ASSERT_EQ(validateConfig(&library, kLibraryRules), "");
  EXPECT_EQ(flags.httpAddr, "LocalHost:0");
  EXPECT_EQ(library.httpAddr, "127.0.0.1:0");
}

// The binary's parser tells a bad address before a value it could not read, whatever their
// order on the command line.
TEST_F(ParseConfig, AnAddressFaultComesBeforeAValueFault) {
  EXPECT_EQ(parse({"--journal-size=x", "--http-addr=8080"}, noRandom), ConfigOutcome::Error);
  EXPECT_EQ(error, "invalid HTTP address \"8080\": missing port");
  EXPECT_EQ(parse({"--journal-size=x", "--max-body-bytes=y"}, noRandom), ConfigOutcome::Error);
  EXPECT_EQ(error, "invalid journal size \"x\": want a number of requests");
}

// Settings that stop the process still name the ready file, wherever the fault stands, so
// that main can remove what an earlier run left; the first fault is the one reported.
TEST_F(ParseConfig, ARefusedRunStillNamesItsReadyFile) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::string readyFile;
    std::string error;  // the start of the one line
  };
  const Case cases[] = {
      {"a bad number before it",
       {"--journal-size", "-1", "--ready-file", "r"},
       {},
       "r",
       "invalid journal size"},
      {"a bad address after it",
       {"--ready-file=r", "--http-addr", "8080"},
       {},
       "r",
       "invalid HTTP address"},
      {"an unknown flag before it",
       {"--bogus", "--ready-file", "r"},
       {},
       "r",
       "unknown flag: --bogus"},
      {"an unknown flag with a value before it",
       {"--port", "80", "-ready-file", "r"},
       {},
       "r",
       "unknown flag: --port"},
      {"two faults: the first is reported",
       {"--bogus", "--ready-file=r", "--http-addr"},
       {},
       "r",
       "unknown flag: --bogus"},
      {"a help after a fault is only a word",
       {"--bogus", "--help", "--ready-file", "r"},
       {},
       "r",
       "unknown flag: --bogus"},
      {"from the environment",
       {"--bogus"},
       {{"TARNWICK_READY_FILE", "e"}},
       "e",
       "unknown flag: --bogus"},
      {"the flag wins over the environment",
       {"--ready-file", "r", "--bogus"},
       {{"TARNWICK_READY_FILE", "e"}},
       "r",
       "unknown flag: --bogus"},
      {"a ready-file flag without its value",
       {"--ready-file"},
       {{"TARNWICK_READY_FILE", "e"}},
       "e",
       "flag needs an argument: --ready-file"},
      {"none named", {"--bogus"}, {}, "", "unknown flag: --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vars = c.vars;
    config = Config{};
    EXPECT_EQ(parse(c.args, noRandom), ConfigOutcome::Error);
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(config.readyFile, c.readyFile);
    // Nothing else of the refused settings is handed out.
    EXPECT_EQ(config.httpAddr, Config{}.httpAddr);
  }
}

TEST_F(ParseConfig, EmptyBoundFlagIsRefusedNotIgnored) {
  // An explicit empty value is a mistake, as it is for an address; quietly keeping the
  // default would start the mock with a bound the operator did not ask for.
  const std::vector<std::vector<std::string>> cases = {
      {"--max-body-bytes="},
      {"--max-body-bytes", ""},
      {"--max-state-bytes="},
      {"--max-state-bytes", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " ''" : ""));
    EXPECT_EQ(parse(args), ConfigOutcome::Error);
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(ParseConfig, HelpWhereverItStands) {
  EXPECT_EQ(parse({"--help"}, noRandom), ConfigOutcome::Help);
  EXPECT_EQ(parse({"--http-addr", ":1", "--help"}, noRandom), ConfigOutcome::Help);
  EXPECT_EQ(parse({"--help", "--no-such-flag"}, noRandom), ConfigOutcome::Help);
  EXPECT_NE(usageText().find("--help"), std::string::npos);
}

TEST_F(ParseConfig, VersionWhereverItStandsAndTheFirstOfHelpOrVersionWins) {
  EXPECT_EQ(parse({"--version"}, noRandom), ConfigOutcome::Version);
  EXPECT_EQ(parse({"-version"}, noRandom), ConfigOutcome::Version);
  EXPECT_EQ(parse({"--http-addr", ":1", "--version", "--no-such-flag"}, noRandom),
            ConfigOutcome::Version);
  EXPECT_EQ(parse({"--version", "--help"}, noRandom), ConfigOutcome::Version);
  EXPECT_EQ(parse({"--help", "--version"}, noRandom), ConfigOutcome::Help);
  // As a flag's value it is only a value.
  ASSERT_EQ(parse({"--cert-out", "--version"}), ConfigOutcome::Run) << error;
  EXPECT_EQ(config.certOut, "--version");
  EXPECT_NE(usageText().find("--version"), std::string::npos);
}

TEST(VersionText, NameVersionAndTheCommitWhenKnown) {
  const std::regex form(R"(tarnwick \d+\.\d+\.\d+( \([0-9a-f]{7,}\))?\n)");
  EXPECT_TRUE(std::regex_match(versionText(), form)) << versionText();
}

TEST_F(ParseConfig, ConfiguredTokenUsedAsIs) {
  vars = {{"TARNWICK_TOKEN", " Mixed Case 123 "}};
  ASSERT_EQ(parse({}, noRandom), ConfigOutcome::Run) << error;
  EXPECT_EQ(config.settings.authToken, " Mixed Case 123 ");
}

TEST_F(ParseConfig, EmptyOrUnsetTokenGetsAFreshOne) {
  // The token is never empty: an empty variable counts as unset.
  for (bool setEmpty : {false, true}) {
    SCOPED_TRACE(setEmpty ? "set but empty" : "unset");
    vars.clear();
    if (setEmpty) vars["TARNWICK_TOKEN"] = "";
    ASSERT_EQ(parse({}, seeded(7)), ConfigOutcome::Run) << error;
    std::string first = config.settings.authToken;
    EXPECT_TRUE(hasTokenForm(first)) << first;
    ASSERT_EQ(parse({}, seeded(8)), ConfigOutcome::Run) << error;
    EXPECT_TRUE(hasTokenForm(config.settings.authToken)) << config.settings.authToken;
    EXPECT_NE(config.settings.authToken, first) << "two random sources, one token";
  }
}

TEST(MakeToken, DeterministicForAPinnedSource) {
  std::string a = makeToken(seeded(42));
  EXPECT_TRUE(hasTokenForm(a)) << a;
  EXPECT_EQ(makeToken(seeded(42)), a);
  EXPECT_NE(makeToken(seeded(43)), a);
}

TEST(MakeToken, RejectsHighBytesInsteadOfFoldingThem) {
  struct Case {
    const char* name;
    RandomSource random;
    std::string want;
  };
  const std::vector<Case> cases = {
      // 255 % 26 would be 'v'; a long run of 255 must be skipped, across refills of any size.
      {"long run of 255 then 3", scripted(std::vector<unsigned char>(5000, 255), 3),
       "dddddddd-dddd-dddd-dddd-dddddddddddd"},
      // 234 is the first value past 9 * 26 and would fold to 'a'; 233 is the last kept ('z').
      {"234 rejected, 233 kept",
       [](unsigned char* out, std::size_t len) {
         for (std::size_t i = 0; i < len; ++i) out[i] = i % 2 ? 233 : 234;
       },
       "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"},
      {"byte 0 is 'a', byte 25 is 'z', byte 26 is 'a' again",
       scripted({0, 25, 26, 51, 52, 207, 208, 233}, 1), "azazazaz-bbbb-bbbb-bbbb-bbbbbbbbbbbb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(makeToken(c.random), c.want);
  }
}

TEST(MakeToken, LettersEvenlySpreadOverManyDraws) {
  // Folding all 256 byte values onto 26 letters would favour 'a'..'v' by 10 to 9; over this
  // many letters that shows as a spread of about 11 %, while fair draws stay within about 3 %.
  std::array<long, 26> counts{};
  RandomSource random = seeded(2024);
  for (int i = 0; i < 50000; ++i) {
    std::string token = makeToken(random);
    ASSERT_TRUE(hasTokenForm(token)) << token;
    for (char ch : token) {
      if (ch != '-') ++counts[ch - 'a'];
    }
  }
  auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
  EXPECT_GT(*lo, 0) << "some letter never drawn";
  EXPECT_LT(static_cast<double>(*hi) / static_cast<double>(*lo), 1.05)
      << "least drawn letter " << char('a' + (lo - counts.begin())) << " " << *lo << ", most drawn "
      << char('a' + (hi - counts.begin())) << " " << *hi;
}

// The companion's switch and files: the access log's forms (a flag over its variable), the
// state file, and a certificate and key given together or refused.
TEST_F(ParseConfig, CompanionSwitchAndFiles) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
    bool accessLog;
    std::string error;  // empty: Run
  };
  const Case cases[] = {
      {"off by default", {}, {}, false, ""},
      {"the bare flag", {}, {"--access-log"}, true, ""},
      {"one dash", {}, {"-access-log"}, true, ""},
      {"the variable", {{"TARNWICK_ACCESS_LOG", "1"}}, {}, true, ""},
      {"the flag's =0 over the variable",
       {{"TARNWICK_ACCESS_LOG", "true"}},
       {"--access-log=0"},
       false,
       ""},
      {"the variable off", {{"TARNWICK_ACCESS_LOG", "off"}}, {}, false, ""},
      {"an empty variable",
       {{"TARNWICK_ACCESS_LOG", ""}},
       {},
       false,
       "invalid access log switch \"\": want 1 or 0"},
      {"a word it does not know",
       {},
       {"--access-log=2"},
       false,
       "invalid access log switch \"2\": want 1 or 0"},
      {"a key alone",
       {{"TARNWICK_TLS_KEY", "k.pem"}},
       {},
       false,
       "--tls-key needs --tls-cert: a key without its certificate"},
      {"a certificate alone",
       {},
       {"--tls-cert", "c.pem"},
       false,
       "--tls-cert needs --tls-key: a certificate without its key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vars = c.vars;
    ConfigOutcome got = parse(c.args);
    EXPECT_EQ(got, c.error.empty() ? ConfigOutcome::Run : ConfigOutcome::Error);
    EXPECT_EQ(error, c.error);
    if (got == ConfigOutcome::Run) {
      EXPECT_EQ(config.accessLog, c.accessLog);
    }
  }
  vars = {{"TARNWICK_STATE_FILE", "env.json"}, {"TARNWICK_TLS_CERT", "env.pem"}};
  ASSERT_EQ(parse({"--state-file=s.json", "--tls-key", "k.pem"}), ConfigOutcome::Run) << error;
  EXPECT_EQ(config.stateFile, "s.json");
  EXPECT_EQ(config.tlsCert, "env.pem");
  EXPECT_EQ(config.tlsKey, "k.pem");
}

// ---- readStartFile ----

// A directory of the test's own, removed with what it holds.
struct ScratchDir {
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tarnwick-read-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

// The size a regular file claims decides before any read; a file whose size says nothing (one
// in /proc says 0) is still read no further than one byte past the bound.
TEST(ReadStartFile, ARegularFileIsTakenUpToItsBoundAndNoFurther) {
  ScratchDir dir;
  const std::string file = (dir.path / "ten").string();
  std::ofstream(file, std::ios::binary) << "0123456789";
  struct Case {
    std::string path;
    std::size_t limit;
    bool taken;
    std::string error;  // the start of it, when refused
  };
  const Case cases[] = {
      {file, 10, true, ""},
      {file, 9, false, "10 bytes, more than 9 bytes"},
      {"/proc/self/status", 1 << 20, true, ""},
      {"/proc/self/status", 16, false, "more than 16 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " within " + std::to_string(c.limit));
    std::string text, error;
    EXPECT_EQ(readStartFile(c.path, c.limit, std::to_string(c.limit) + " bytes", &text, &error),
              c.taken)
        << error;
    if (c.taken) {
      EXPECT_FALSE(text.empty());
      if (c.path == file) {
        EXPECT_EQ(text, "0123456789");
      }
    } else {
      EXPECT_EQ(error, c.error);
      EXPECT_TRUE(text.empty());
    }
  }
}

// A FIFO: read from whenever its writer opens it (before or after the reader), in as many
// pieces as it writes, to the writer's close; one that closes at once gives an empty text.
TEST(ReadStartFile, AFifoIsReadFromItsWritersOpenToItsClose) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // written with a pause before each
    std::size_t limit;
    std::string text;   // what is read
    std::string error;  // or why it is refused
  };
  const Case cases[] = {
      {"in one piece", {"{\"a\":1}"}, 100, "{\"a\":1}", ""},
      {"in pieces with pauses between", {"{\"a\"", ":", "1}"}, 100, "{\"a\":1}", ""},
      {"closed without a byte", {}, 100, "", ""},
      {"more than the bound", {"0123456789", "0123456789"}, 15, "", "more than 15 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string fifo = (dir.path / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Only once the reader has opened it can the writer open without blocking: the reader
    // meets a FIFO without a writer first, as a start that waits for a test's pipe does.
    std::thread writer([&] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int fd = -1;
      while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (fd < 0) return;
      for (const std::string& piece : c.pieces) {
        // The reader finds the FIFO empty with the writer open, and must wait, not end.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::write(fd, piece.data(), piece.size()) < 0) break;
      }
      ::close(fd);
    });
    std::string text, error;
    const bool taken =
        readStartFile(fifo, c.limit, std::to_string(c.limit) + " bytes", &text, &error);
    writer.join();
    EXPECT_EQ(taken, c.error.empty()) << error;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(error, c.error);
  }
}

// bash's --state-file <(cat snapshot.json) hands over a pipe whose writer may have written
// and gone before tarnwick opens it: the bytes are there, no writer will come, and the read
// must end with them rather than wait for one. Run in a child, so that a read that waits
// fails the test instead of holding it.
TEST(ReadStartFile, APipeWhoseWriterWentBeforeItWasOpenedIsReadToItsEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = "{\"txnCounter\":3}";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string read, error;
    bool taken = readStartFile(path, 100, "100 bytes", &read, &error);
    ::_exit(taken && read == text ? 0 : 1);
  }
  ::close(ends[0]);
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (status == -1) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the read still waits for a writer after 10 s";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
