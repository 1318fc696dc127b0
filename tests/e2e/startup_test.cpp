// What start-up tells a newcomer: the bound addresses when ports were left to the kernel, why
// no login can succeed, and a ready file that never points at a server that is gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// Waits up to 20 s for `path` to hold a ready file's JSON other than `old`, or for the server
// to end.
std::string waitReady(Server& server, const std::string& path, const std::string& old = "") {
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < until && server.running();
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    std::string text = readFile(path);
    if (text != old && text.find("\"https\"") != std::string::npos) return text;
  }
  return "";
}

std::string portIn(const std::string& ready, const std::string& name) {
  std::smatch m;
  std::regex re("\"" + name + "\":\"127\\.0\\.0\\.1:([0-9]+)\"");
  return std::regex_search(ready, m, re) ? m[1].str() : "";
}

TEST(Startup, PortZeroNamesTheBoundAddressesAndTheStartLineStaysAsItIs) {
  TempDir dir;
  const std::string ready = (dir / "ready.json").string();
  Server::Options o = defaultOptions();
  o.setAddresses = false;
  o.waitReady = false;
  o.args = {"--https-addr", "127.0.0.1:0", "--http-addr",  "127.0.0.1:0",
            "--admin-addr", "127.0.0.1:0", "--ready-file", ready};
  Server server(o);
  const std::string text = waitReady(server, ready);
  ASSERT_FALSE(text.empty()) << server.log();
  const std::string https = portIn(text, "https"), http = portIn(text, "http"),
                    admin = portIn(text, "admin");
  ASSERT_FALSE(https.empty() || http.empty() || admin.empty()) << text;
  const std::string log = server.log();
  EXPECT_NE(log.find(" tarnwick listening on 127.0.0.1:0 (HTTPS) and 127.0.0.1:0 (HTTP)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" tarnwick bound 127.0.0.1:" + https + " (HTTPS), 127.0.0.1:" + http +
                     " (HTTP) and 127.0.0.1:" + admin + " (admin)\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(canConnect(std::stoi(http)));
}

TEST(Startup, FixedPortsAddNoBoundLine) {
  Server::Options o = defaultOptions();
  o.fixedPorts = true;
  Server server(o);
  EXPECT_EQ(server.log().find("tarnwick bound"), std::string::npos) << server.log();
}

TEST(Startup, ALoginThatCannotSucceedIsSaidAtStartWithoutAValue) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool warned;
  };
  const Case cases[] = {
      {"both set", {{"TARNWICK_USER", "admin"}, {"TARNWICK_PASSWORD", "pw-value"}}, false},
      {"no user", {{"TARNWICK_PASSWORD", "pw-value"}}, true},
      {"no password", {{"TARNWICK_USER", "admin"}}, true},
      {"neither", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server::Options o;
    o.env = c.env;
    Server server(o);
    const std::string log = server.log();
    const bool warned =
        log.find("TARNWICK_USER or TARNWICK_PASSWORD is unset") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << log;
    EXPECT_EQ(log.find("pw-value"), std::string::npos) << log;
  }
}

TEST(Startup, AStaleReadyFileIsGoneBeforeAnythingListensAndWhenTheServerStops) {
  TempDir dir;
  const std::string ready = (dir / "ready.json").string();
  const std::string stale = R"({"http":"127.0.0.1:1","https":"127.0.0.1:2"})"
                            "\n";
  {
    // A start that fails leaves no ready file at all, not the stale one.
    std::ofstream(ready) << stale;
    Server holder(defaultOptions());
    Server::Options o = defaultOptions();
    o.setAddresses = false;
    o.waitReady = false;
    o.args = {"--https-addr", "127.0.0.1:0",
              "--http-addr",  "127.0.0.1:" + std::to_string(holder.httpPort()),
              "--ready-file", ready};
    Server failing(o);
    EXPECT_EQ(failing.waitExit(20), 1) << failing.log();
    EXPECT_FALSE(std::filesystem::exists(ready));
  }
  // Nor do settings refused before the server is even made, wherever the fault stands.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  } refused[] = {
      {"a bad number", {"--journal-size", "-1", "--ready-file", ready}, {}},
      {"an unknown flag before the ready file", {"--bogus", "--ready-file=" + ready}, {}},
      {"a ready file from the environment",
       {"--http-addr", "8080"},
       {{"TARNWICK_READY_FILE", ready}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    std::ofstream(ready) << stale;
    Server::Options o = defaultOptions();
    o.waitReady = false;
    o.args = c.args;
    o.env.insert(o.env.end(), c.env.begin(), c.env.end());
    Server failing(o);
    EXPECT_EQ(failing.waitExit(20), 2) << failing.log();
    EXPECT_FALSE(std::filesystem::exists(ready));
  }
  std::ofstream(ready) << stale;
  Server::Options o = defaultOptions();
  o.setAddresses = false;
  o.waitReady = false;
  o.args = {"--https-addr", "127.0.0.1:0", "--http-addr", "127.0.0.1:0", "--ready-file", ready};
  Server server(o);
  // The stale file is replaced, never kept: what comes next names the live server.
  const std::string text = waitReady(server, ready, stale);
  ASSERT_FALSE(text.empty()) << server.log();
  EXPECT_TRUE(canConnect(std::stoi(portIn(text, "http")))) << text;
  EXPECT_FALSE(std::filesystem::exists(ready + ".tmp"));
  ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
  EXPECT_EQ(server.waitExit(10), 0) << server.log();
  EXPECT_FALSE(std::filesystem::exists(ready));
}

}  // namespace
}  // namespace e2e
