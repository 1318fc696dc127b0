// The public API as a user's test sees it: only include/tarnwick/tarnwick.h, libcurl as the
// client, and the server in this process.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/status.h"
#include "tarnwick/tarnwick.h"

namespace {

// Before any thread exists: curl's global set-up is not safe to race with.
const bool curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct Reply {
  CURLcode code = CURLE_OK;
  e2e::Status status;  // prints with curl's error when no reply came
  std::string body;
};

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request; `cert` (PEM) makes an HTTPS request verify the server against it, with
// localhost mapped to 127.0.0.1 since the certificate names hosts only.
// `tokenHeader` is the header line's name for the token.
Reply call(const std::string& method, const std::string& url, const std::string& body = "",
           const std::string& token = "", const std::string& cert = "",
           const std::string& tokenHeader = "X-Tarn-Auth-Token: ") {
  Reply r;
  EXPECT_TRUE(curlReady);
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  if (!token.empty()) headers = curl_slist_append(headers, (tokenHeader + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string target = url;
  if (!cert.empty()) {
    std::string port = url.substr(url.rfind(':') + 1);
    port = port.substr(0, port.find('/'));
    resolve = curl_slist_append(resolve, ("localhost:" + port + ":127.0.0.1").c_str());
    target = "https://localhost:" + url.substr(url.rfind(':') + 1);
    curl_blob blob{const_cast<char*>(cert.data()), cert.size(), CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  } else {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  r.code = curl_easy_perform(curl);
  if (r.code != CURLE_OK) r.status.error = *detail ? detail : curl_easy_strerror(r.code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status.code);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return r;
}

std::string uploadURL(const std::string& base, const std::string& name) {
  return base + "/mgmt/shared/file-transfer/uploads/" + name;
}

int threadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

// The thread count once it is at most `want`, or after 5 s what it is then: a joined thread
// can stay listed for a moment after its join returned. Fewer than before is no fault: a
// thread libcurl left to finish name resolution may end meanwhile.
int threadCountSettlingAt(int want) {
  int n = threadCount();
  for (int i = 0; i < 500 && n > want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = threadCount();
  }
  return n;
}

// Whether a connection to the loopback port is refused, as it is once nothing listens there
// (rather than taken and then dropped).
bool refuses(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  close(fd);
  return refused;
}

// Long enough that the journal's redaction of it cannot hit other text.
constexpr const char* kToken = "api-test-token-0123456789";

tarnwick::Options withToken(const std::string& token) {
  tarnwick::Options o;
  o.token = token;
  o.user = "admin";
  o.password = "secret";
  return o;
}

TEST(Api, TwoServersInOneProcessKeepSeparateState) {
  tarnwick::Server a(withToken("token-a")), b(withToken("token-b"));
  ASSERT_EQ(a.start(), std::nullopt);
  ASSERT_EQ(b.start(), std::nullopt);
  EXPECT_NE(a.httpsPort(), b.httpsPort());
  EXPECT_EQ(a.httpURL(), "http://127.0.0.1:" + std::to_string(a.httpPort()));
  EXPECT_EQ(a.httpsURL(), "https://127.0.0.1:" + std::to_string(a.httpsPort()));
  EXPECT_EQ(a.adminURL(), "");

  EXPECT_EQ(call("POST", uploadURL(a.httpURL(), "a.pem"), "bytes of a", "token-a").status, 200);
  // Each server takes its own token only.
  EXPECT_EQ(call("POST", uploadURL(b.httpURL(), "a.pem"), "x", "token-a").status, 401);
  EXPECT_EQ(
      call("POST", uploadURL(b.httpsURL(), "b.pem"), "bytes of b", "token-b", b.certPEM()).status,
      200);

  EXPECT_EQ(a.upload("a.pem"), "bytes of a");
  EXPECT_EQ(a.upload("b.pem"), std::nullopt);
  EXPECT_EQ(b.upload("b.pem"), "bytes of b");
  EXPECT_EQ(a.stateAt("/uploads/0/name"), "\"a.pem\"");
  EXPECT_EQ(a.stateAt("/uploads/1"), std::nullopt);
  EXPECT_NE(a.certPEM(), b.certPEM());

  // The journal holds each server's own requests, with the token redacted.
  std::string journalA = a.requests();
  EXPECT_NE(journalA.find("\"enabled\":true"), std::string::npos) << journalA;
  EXPECT_NE(journalA.find("/uploads/a.pem"), std::string::npos) << journalA;
  EXPECT_EQ(journalA.find("token-a"), std::string::npos) << journalA;
  EXPECT_EQ(journalA.find("/uploads/b.pem"), std::string::npos) << journalA;
  EXPECT_NE(b.requests().find("/uploads/b.pem"), std::string::npos);

  ASSERT_EQ(a.addFault(R"({"action":"close"})"), std::nullopt);
  a.reset();
  EXPECT_EQ(a.faults(), "{\"faults\":[]}\n");  // as after a restart: no rule left
  EXPECT_EQ(a.upload("a.pem"), std::nullopt);
  EXPECT_EQ(a.stateAt("/uploads"), "[]");
  EXPECT_EQ(a.requests(), "{\"enabled\":true,\"requests\":[]}\n");
  EXPECT_EQ(b.upload("b.pem"), "bytes of b");
}

TEST(Api, StartAndStopRepeatedKeepTheStore) {
  tarnwick::Server server(withToken(kToken));
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.httpURL(), "");
  // Counted after the first start and stop: a sanitizer's runtime starts a thread of its own
  // at the first thread the process makes.
  int before = 0;
  std::string firstCert;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(server.start(), std::nullopt) << "start " << i;
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.start(), std::nullopt);  // a second start while running changes nothing
    std::string url = server.httpURL();
    EXPECT_EQ(call("POST", uploadURL(url, "log"), std::to_string(i), kToken).status, 200);
    EXPECT_EQ(call("GET", server.httpsURL() + "/healthz", "", "", server.certPEM()).body, "ok");
    if (i == 0) firstCert = server.certPEM();
    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.httpURL(), "");
    EXPECT_EQ(server.httpsPort(), 0);
    EXPECT_NE(call("GET", url + "/healthz").code, CURLE_OK) << "still listening after stop";
    if (i == 0) before = threadCount();
  }
  EXPECT_EQ(server.upload("log"), "012345678910111213141516171819");
  EXPECT_NE(server.certPEM(), firstCert);  // a fresh certificate at every start
  EXPECT_LE(threadCountSettlingAt(before), before);
  server.stop();  // stopped already: nothing to do
}

// A server that goes out of scope while running stops as stop() does: the request it holds is
// answered, then both listeners are closed and every thread it started is joined.
TEST(Api, DestructorStopsARunningServer) {
  // Counted after a first server: a sanitizer's runtime starts a thread of its own at the
  // first thread the process makes.
  const int initial = threadCount();
  {
    tarnwick::Server first;
    ASSERT_EQ(first.start(), std::nullopt);
  }
  const int before = threadCountSettlingAt(initial + 1);
  int httpsPort = 0, httpPort = 0;
  Reply held;
  std::thread client;
  {
    tarnwick::Server server(withToken(kToken));
    ASSERT_EQ(server.start(), std::nullopt);
    httpsPort = server.httpsPort();
    httpPort = server.httpPort();
    EXPECT_EQ(call("GET", server.httpURL() + "/healthz").body, "ok");
    EXPECT_EQ(call("GET", server.httpsURL() + "/healthz").body, "ok");
    EXPECT_GT(threadCount(), before);
    ASSERT_EQ(server.addFault(R"({"path":"/mgmt/shared/file-transfer","action":"delay",)"
                              R"("delayMs":300,"times":1})"),
              std::nullopt);
    client = std::thread(
        [&, url = uploadURL(server.httpsURL(), "held")] { held = call("POST", url, "x", kToken); });
    // Leave the scope once the rule holds the request back.
    bool holding = false;
    for (int i = 0; i < 1000 && !holding; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      holding = server.faults().find("\"hits\":1") != std::string::npos;
    }
    EXPECT_TRUE(holding) << server.faults();
  }
  client.join();
  EXPECT_EQ(held.code, CURLE_OK);
  EXPECT_EQ(held.status, 200);
  EXPECT_TRUE(refuses(httpPort)) << "HTTP port " << httpPort;
  EXPECT_TRUE(refuses(httpsPort)) << "HTTPS port " << httpsPort;
  EXPECT_LE(threadCountSettlingAt(before), before);
}

TEST(Api, FailedStartAnswersAnErrorAndLeavesNoThread) {
  tarnwick::Server holder;
  ASSERT_EQ(holder.start(), std::nullopt);
  const std::string taken = "127.0.0.1:" + std::to_string(holder.httpsPort());
  struct Case {
    const char* name;
    void (*bad)(tarnwick::Options&, const std::string& taken);
    const char* where;
  };
  const Case cases[] = {
      {"address without port",
       [](tarnwick::Options& o, const std::string&) { o.httpsAddress = "127.0.0.1"; }, "options"},
      {"port out of range",
       [](tarnwick::Options& o, const std::string&) { o.httpAddress = "127.0.0.1:70000"; },
       "options"},
      {"empty address", [](tarnwick::Options& o, const std::string&) { o.httpAddress = ""; },
       "options"},
      {"HTTP port taken", [](tarnwick::Options& o, const std::string& t) { o.httpAddress = t; },
       "HTTP listen"},
      {"HTTPS port taken", [](tarnwick::Options& o, const std::string& t) { o.httpsAddress = t; },
       "HTTPS listen"},
      {"admin port taken", [](tarnwick::Options& o, const std::string& t) { o.adminAddress = t; },
       "admin listen"},
  };
  const int before = threadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarnwick::Options options;
    c.bad(options, taken);
    tarnwick::Server server(options);
    std::optional<tarnwick::Error> error = server.start();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->where, c.where);
    EXPECT_FALSE(error->text.empty());
    EXPECT_EQ(error->message(), error->where + ": " + error->text);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.httpURL(), "");
    EXPECT_LE(threadCountSettlingAt(before), before);
    // The store works without a listener, and the object can be asked again.
    EXPECT_EQ(server.stateAt("/txnCounter"), "0");
    EXPECT_EQ(server.start()->where, c.where);
    EXPECT_LE(threadCountSettlingAt(before), before);
  }
  // The holder was not disturbed.
  EXPECT_EQ(call("GET", holder.httpsURL() + "/healthz").body, "ok");
}

TEST(Api, FaultRulesTakeRequestsAsTheAdminRouteDoes) {
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  std::string stored;
  ASSERT_EQ(server.addFault(R"({"method":"POST","path":"/mgmt/shared/file-transfer",)"
                            R"("action":"reply","status":503,"text":"busy","times":1})",
                            &stored),
            std::nullopt);
  EXPECT_NE(stored.find("\"id\":1"), std::string::npos) << stored;

  Reply faulted = call("POST", uploadURL(server.httpsURL(), "f"), "x", kToken);
  EXPECT_EQ(faulted.status, 503);
  EXPECT_EQ(faulted.body, "busy\n");
  EXPECT_EQ(server.upload("f"), std::nullopt);  // the handler never ran
  EXPECT_NE(server.faults().find("\"hits\":1"), std::string::npos) << server.faults();
  EXPECT_EQ(call("POST", uploadURL(server.httpURL(), "f"), "x", kToken).status, 200);
  EXPECT_EQ(server.upload("f"), "x");

  struct Bad {
    const char* rule;
    const char* where;
  };
  for (const Bad& bad :
       {Bad{"{", "bad body"}, Bad{"[1]", "bad body"}, Bad{R"({"action":"explode"})", "bad fault"},
        Bad{R"({"action":"reply","status":99})", "bad fault"}}) {
    SCOPED_TRACE(bad.rule);
    std::string untouched = "untouched";
    std::optional<tarnwick::Error> error = server.addFault(bad.rule, &untouched);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->where, bad.where);
    EXPECT_EQ(untouched, "untouched");
  }
  EXPECT_EQ(server.clearFaults(), 1u);  // the spent rule is gone; the bad ones never came in
  EXPECT_EQ(server.faults(), "{\"faults\":[]}\n");
}

TEST(Api, StateAtFollowsJsonPointers) {
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  ASSERT_EQ(call("POST", uploadURL(server.httpURL(), "a~b%2Fc"), "12345", kToken).status, 200);
  struct Case {
    const char* pointer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/uploads/0/name", "\"a~b/c\""},
      {"/uploads/0/size", "5"},
      {"/certs", "{}"},
      {"/txnCounter", "0"},
      {"/uploads/00", std::nullopt},
      {"/uploads/-1", std::nullopt},
      {"/nothing", std::nullopt},
      {"uploads", std::nullopt},
      {"/uploads/0/name/x", std::nullopt},
      {"/certs/~2", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server.stateAt(c.pointer), c.want) << c.pointer;
  }
  EXPECT_EQ(server.stateAt("").value_or("") + "\n", server.state());
}

// The calls answer what the admin listener's routes answer, byte for byte.
TEST(Api, AdminListenerAnswersTheSameTexts) {
  tarnwick::Options options = withToken(kToken);
  options.adminAddress = "127.0.0.1:0";
  tarnwick::Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  ASSERT_NE(server.adminURL(), "");
  ASSERT_EQ(call("POST", uploadURL(server.httpsURL(), "a.pem"), server.certPEM(), kToken).status,
            200);
  ASSERT_EQ(server.addFault(R"({"path":"/nowhere","action":"close","times":2})"), std::nullopt);
  ASSERT_EQ(call("DELETE", server.httpURL() + "/mgmt/tm/sys/crypto/cert/none", "", kToken).status,
            200);
  struct Case {
    const char* route;
    std::string text;
  };
  const Case cases[] = {
      {"/admin/state", server.state()},
      {"/admin/requests", server.requests()},
      {"/admin/faults", server.faults()},
      {"/admin/notes", server.notes()},
      {"/admin/cert", server.certPEM()},
      {"/admin/uploads/a.pem", server.upload("a.pem").value_or("")},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", server.adminURL() + c.route, "", kToken);
    EXPECT_EQ(r.status, 200) << c.route;
    EXPECT_EQ(r.body, c.text) << c.route;
  }
  EXPECT_NE(server.state().find("\"kind\":\"certificate\""), std::string::npos);
}

// The note a transaction earns when it is still open at stop() lands on the journal entry of
// the request that created it, which the library can still read once stopped.
TEST(Api, ATransactionOpenAtStopIsNotedOnTheEntryThatCreatedIt) {
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  ASSERT_EQ(call("POST", server.httpURL() + "/mgmt/tm/transaction", "", kToken).status, 200);
  ASSERT_EQ(call("POST", server.httpURL() + "/mgmt/tm/transaction", "", kToken).status, 200);
  ASSERT_EQ(call("PATCH", server.httpURL() + "/mgmt/tm/transaction/txn-1",
                 R"({"state":"VALIDATING"})", kToken)
                .status,
            200);
  EXPECT_EQ(server.notes(), "{\"made\":0,\"notes\":[]}\n");
  server.stop();
  const std::string journal = server.requests();
  const std::string note =
      R"("notes":[{"rule":"transaction-left-open","text":"an appliance never applies the )";
  // Entry 2 created txn-2, the one left open; entry 1's txn-1 was committed by entry 3.
  std::size_t second = journal.find(R"("id":2,)");
  std::size_t third = journal.find(R"("id":3,)");
  ASSERT_NE(second, std::string::npos) << journal;
  ASSERT_NE(third, std::string::npos) << journal;
  std::size_t at = journal.find(note);
  EXPECT_GT(at, second) << journal;
  EXPECT_LT(at, third) << journal;
  EXPECT_EQ(journal.find(note, at + 1), std::string::npos) << journal;
  EXPECT_NE(
      server.notes().find(R"("count":1,"firstId":2,"lastId":2,"rule":"transaction-left-open")"),
      std::string::npos)
      << server.notes();
}

TEST(Api, NoJournalWhenItsSizeIsZero) {
  tarnwick::Options options = withToken(kToken);
  options.journalSize = 0;
  tarnwick::Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  EXPECT_EQ(call("GET", server.httpURL() + "/healthz").status, 200);
  EXPECT_EQ(server.requests(), "{\"enabled\":false,\"requests\":[]}\n");
}

// What the server itself writes to standard error while it starts and stops.
std::string stderrDuring(const tarnwick::Options& options) {
  std::fflush(stderr);
  int saved = dup(2);
  FILE* capture = std::tmpfile();
  dup2(fileno(capture), 2);
  {
    tarnwick::Server server(options);
    EXPECT_EQ(server.start(), std::nullopt);
    server.stop();
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  std::rewind(capture);
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, capture)) text.append(buf, n);
  std::fclose(capture);
  return text;
}

TEST(Api, QuietServerWritesNoLogLines) {
  tarnwick::Options options;
  EXPECT_TRUE(options.quiet);
  EXPECT_EQ(stderrDuring(options), "");
  options.quiet = false;
  EXPECT_NE(stderrDuring(options).find("tarnwick bound 127.0.0.1:"), std::string::npos);
}

// Every call, from several threads at once, while clients load both listeners and one thread
// stops and starts the server. Run under ThreadSanitizer by the tsan preset.
TEST(Api, EveryCallIsSafeFromManyThreadsUnderLoad) {
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; !done; ++i) {
        std::string base = (i % 2) ? server.httpsURL() : server.httpURL();
        if (base.empty()) continue;  // between a stop and the next start
        Reply r = call("POST", uploadURL(base, "c" + std::to_string(c)), "x", kToken);
        if (r.status == 200) ++served;
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !done; ++i) {
        EXPECT_FALSE(server.state().empty());
        (void)server.stateAt("/uploads/0/size");
        (void)server.upload("c0");
        EXPECT_FALSE(server.requests().empty());
        (void)server.certPEM();
        (void)server.httpsURL();
        (void)server.adminURL();
        (void)server.httpURL();
        (void)server.httpsPort();
        (void)server.httpPort();
        (void)server.running();
        EXPECT_EQ(server.token(), kToken);
        std::string stored;
        EXPECT_EQ(server.addFault(R"({"path":"/nowhere","action":"close"})", &stored),
                  std::nullopt);
        (void)server.faults();
        if (i % 8 == 7) server.clearFaults();
        if (t == 0 && i % 16 == 15) server.reset();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      server.stop(std::chrono::milliseconds(100));
      EXPECT_EQ(server.start(), std::nullopt);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
  });
  for (auto& t : threads) t.join();
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(call("POST", uploadURL(server.httpURL(), "after"), "ok", kToken).status, 200);
  EXPECT_EQ(server.upload("after"), "ok");
}

// A process that embeds the server may set its own locale. In Turkish the C library's tolower
// leaves "I" as it is and strcasecmp tells "AUTHORIZATION" from "authorization", so a header
// name compared through it would miss; the server compares names as ASCII whatever the locale.
TEST(Api, HeaderNamesMatchWithoutCaseInATurkishLocale) {
  std::string before = std::setlocale(LC_ALL, nullptr);
  if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
    GTEST_SKIP() << "the locale tr_TR.UTF-8 is not installed (Debian: locales-all)";
  }
  tarnwick::Server server(withToken(kToken));
  ASSERT_EQ(server.start(), std::nullopt);
  const std::string url = server.httpURL() + "/mgmt/tm/ltm/profile/client-ssl/web";
  for (const char* header : {"AUTHORIZATION: Bearer ", "X-TARN-AUTH-TOKEN: ", "Authorization: "}) {
    SCOPED_TRACE(header);
    EXPECT_EQ(call("GET", url, "", kToken, "", header).status, 200);
  }
  EXPECT_EQ(server.requests().find(kToken), std::string::npos) << "the token headers are redacted";
  server.stop();
  std::setlocale(LC_ALL, before.c_str());
}

}  // namespace
