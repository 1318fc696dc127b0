// The whole certificate-deployment flow as a client runs it, over HTTP/2 on TLS, HTTP/1.1 on
// TLS and plain HTTP/1.1, each on one kept-alive connection; and many requests at once as
// streams of one HTTP/2 connection.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "tls_client.h"

namespace e2e {
namespace {

long curlVersion(Proto p) {
  return p == Proto::Http2Tls ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1;
}

// A fresh P-256 private key in PEM, as a client would deploy it.
std::string newKeyPEM() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// The value of the last "token" string member in a login reply.
std::string tokenOf(const std::string& loginReply) {
  const std::string marker = "\"token\":\"";
  size_t at = loginReply.rfind(marker);
  if (at == std::string::npos) return "";
  at += marker.size();
  return loginReply.substr(at, loginReply.find('"', at) - at);
}

class Flow : public ::testing::TestWithParam<Proto> {};

TEST_P(Flow, DeploysACertificateEndToEnd) {
  const Proto proto = GetParam();
  Server server(defaultOptions());
  const std::string base = proto == Proto::Http11 ? server.httpURL("") : server.httpsURL("");
  // The certificate to deploy: a real one, the server's own, and a key made for this run.
  const std::string certPEM = probeTls(server.httpsPort(), {}).certPEM;
  const std::string keyPEM = newKeyPEM();
  ASSERT_EQ(certPEM.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << certPEM;
  ASSERT_NE(keyPEM.find("-----BEGIN PRIVATE KEY-----\n"), std::string::npos) << keyPEM;

  Client client;
  std::string token;
  auto exchange = [&](const std::string& method, const std::string& path, const std::string& body,
                      std::vector<std::string> headers = {}) {
    Request req;
    req.method = method;
    req.proto = proto;
    req.url = base + path;
    req.body = body;
    req.headers = std::move(headers);
    if (!token.empty()) req.headers.push_back("X-Tarn-Auth-Token: " + token);
    Response r = client.perform(req);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.httpVersion, curlVersion(proto));
    return r;
  };

  SCOPED_TRACE(protoName(proto));
  // Log in and take the token from the reply.
  Response login = exchange("POST", "/mgmt/shared/authn/login",
                            std::string(R"({"username":"admin","password":")") + kPassword + "\"}",
                            {"Content-Type: application/json"});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, std::string(R"({"token":{"expirationMicros":9999999999,"name":"admin",)"
                                    R"("timeout":3600,"token":")") +
                            kToken + "\"}}\n");
  EXPECT_EQ(login.header("Content-Type"), "application/json");
  token = tokenOf(login.body);
  ASSERT_EQ(token, kToken);

  // Upload both files, each in two pieces, as clients do with ranges.
  struct File {
    std::string name;
    std::string bytes;
  };
  const File files[] = {{"deploy-2025.crt", certPEM}, {"deploy-2025.key", keyPEM}};
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    size_t half = f.bytes.size() / 2;
    const std::string pieces[] = {f.bytes.substr(0, half), f.bytes.substr(half)};
    size_t offset = 0;
    for (const std::string& piece : pieces) {
      std::string range = "Content-Range: " + std::to_string(offset) + "-" +
                          std::to_string(offset + piece.size() - 1) + "/" +
                          std::to_string(f.bytes.size());
      Response up = exchange("POST", "/mgmt/shared/file-transfer/uploads/" + f.name, piece,
                             {range, "Content-Type: application/octet-stream"});
      EXPECT_EQ(up.status, 200);
      EXPECT_EQ(up.body, "{\"localFilePath\":\"/var/config/rest/downloads/" + f.name + "\"}\n");
      EXPECT_EQ(up.header("Content-Type"), "text/plain; charset=utf-8");
      offset += piece.size();
    }
  }

  // Install both as named objects, naming the uploaded files.
  const struct {
    const char* route;
    const char* file;
  } installs[] = {{"/mgmt/tm/sys/crypto/cert", "deploy-2025.crt"},
                  {"/mgmt/tm/sys/crypto/key", "deploy-2025.key"}};
  for (const auto& in : installs) {
    SCOPED_TRACE(in.route);
    std::string local = std::string("/var/config/rest/downloads/") + in.file;
    Response r =
        exchange("POST", in.route, R"({"name":"deploy-2025","localFilePath":")" + local + "\"}",
                 {"Content-Type: application/json"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"localFilePath":")" + local +
                          R"(","name":"deploy-2025"})"
                          "\n");
  }

  // Open a transaction, point the profile at the new objects, commit.
  Response txn = exchange("POST", "/mgmt/tm/transaction", "{}", {"Content-Type: application/json"});
  EXPECT_EQ(txn.status, 200);
  EXPECT_EQ(txn.body, "{\"state\":\"STARTED\",\"transId\":\"txn-1\"}\n");

  const std::string profile =
      R"({"cert":"deploy-2025","chain":"deploy-2025","key":"deploy-2025","name":"clientssl-web"})"
      "\n";
  Response patch = exchange("PATCH", "/mgmt/tm/ltm/profile/client-ssl/clientssl-web",
                            R"({"cert":"deploy-2025","key":"deploy-2025","chain":"deploy-2025"})",
                            {"Content-Type: application/json"});
  EXPECT_EQ(patch.status, 200);
  EXPECT_EQ(patch.body, profile);

  Response commit = exchange("PATCH", "/mgmt/tm/transaction/txn-1", R"({"state":"VALIDATING"})",
                             {"Content-Type: application/json"});
  EXPECT_EQ(commit.status, 200);
  EXPECT_EQ(commit.body, "{\"state\":\"COMPLETED\",\"transId\":\"txn-1\"}\n");

  // Read the profile back; the transaction is closed.
  Response read = exchange("GET", "/mgmt/tm/ltm/profile/client-ssl/clientssl-web", "");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, profile);
  EXPECT_EQ(read.header("Content-Type"), "text/plain; charset=utf-8");
  Response again = exchange("PATCH", "/mgmt/tm/transaction/txn-1", R"({"state":"VALIDATING"})");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "transaction not found\n");

  // The server kept the one connection open for the whole flow.
  EXPECT_EQ(client.connectionsOpened(), 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Flow,
                         ::testing::Values(Proto::Http2Tls, Proto::Http11Tls, Proto::Http11),
                         [](const ::testing::TestParamInfo<Proto>& info) {
                           switch (info.param) {
                             case Proto::Http2Tls:
                               return std::string("Http2Tls");
                             case Proto::Http11Tls:
                               return std::string("Http11Tls");
                             default:
                               return std::string("Http11Plain");
                           }
                         });

// Many requests at once on one HTTP/2 connection, each on a stream of its own: every create
// gets its own id, the ids run from 1 with no gap, and every commit completes.
TEST(FlowStreams, ManyTransactionsOnOneHttp2Connection) {
  Server server(defaultOptions());
  const int kStreams = 50;
  std::vector<Request> creates(kStreams);
  for (auto& r : creates) {
    r.method = "POST";
    r.proto = Proto::Http2Tls;
    r.url = server.httpsURL("/mgmt/tm/transaction");
    r.withToken = true;
  }
  long connections = 0;
  std::vector<Response> created = performConcurrently(creates, &connections);
  EXPECT_EQ(connections, 1);
  std::set<std::string> ids;
  for (const Response& r : created) {
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.httpVersion, CURL_HTTP_VERSION_2_0);
    const std::string prefix = "{\"state\":\"STARTED\",\"transId\":\"";
    ASSERT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    ASSERT_EQ(r.body.substr(r.body.size() - 3), "\"}\n") << r.body;
    ids.insert(r.body.substr(prefix.size(), r.body.size() - prefix.size() - 3));
  }
  std::set<std::string> expected;
  for (int i = 1; i <= kStreams; ++i) expected.insert("txn-" + std::to_string(i));
  EXPECT_EQ(ids, expected);

  std::vector<Request> commits;
  for (const std::string& id : ids) {
    Request r;
    r.method = "PATCH";
    r.proto = Proto::Http2Tls;
    r.url = server.httpsURL("/mgmt/tm/transaction/" + id);
    r.body = R"({"state":"VALIDATING"})";
    r.withToken = true;
    commits.push_back(r);
  }
  std::vector<Response> done = performConcurrently(commits, &connections);
  EXPECT_EQ(connections, 1);
  size_t i = 0;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(done[i].status, 200);
    EXPECT_EQ(done[i].body, "{\"state\":\"COMPLETED\",\"transId\":\"" + id + "\"}\n");
    ++i;
  }
}

// The deployment calls of several clients at once, all as streams of one connection.
TEST(FlowStreams, MixedCallsOnOneHttp2Connection) {
  Server server(defaultOptions());
  const int kClients = 20;
  std::vector<Request> reqs;
  auto add = [&](const std::string& method, const std::string& path, const std::string& body) {
    Request r;
    r.method = method;
    r.proto = Proto::Http2Tls;
    r.url = server.httpsURL(path);
    r.body = body;
    r.withToken = true;
    reqs.push_back(r);
  };
  for (int i = 0; i < kClients; ++i) {
    std::string n = std::to_string(i);
    add("POST", "/mgmt/shared/authn/login",
        std::string(R"({"username":"admin","password":")") + kPassword + "\"}");
    add("POST", "/mgmt/shared/file-transfer/uploads/c" + n + ".crt", std::string(3000, 'c'));
    add("POST", "/mgmt/tm/sys/crypto/cert", R"({"name":"c)" + n + R"("})");
    add("POST", "/mgmt/tm/sys/crypto/key", R"({"name":"c)" + n + R"("})");
    add("PATCH", "/mgmt/tm/ltm/profile/client-ssl/p" + n, R"({"cert":"c)" + n + R"("})");
  }
  long connections = 0;
  std::vector<Response> out = performConcurrently(reqs, &connections);
  EXPECT_EQ(connections, 1);
  for (int i = 0; i < kClients; ++i) {
    std::string n = std::to_string(i);
    SCOPED_TRACE("client " + n);
    EXPECT_EQ(out[5 * i].status, 200);
    EXPECT_EQ(tokenOf(out[5 * i].body), kToken);
    EXPECT_EQ(out[5 * i + 1].body,
              "{\"localFilePath\":\"/var/config/rest/downloads/c" + n + ".crt\"}\n");
    EXPECT_EQ(out[5 * i + 2].body, "{\"name\":\"c" + n + "\"}\n");
    EXPECT_EQ(out[5 * i + 3].body, "{\"name\":\"c" + n + "\"}\n");
    EXPECT_EQ(out[5 * i + 4].body, "{\"cert\":\"c" + n + "\",\"name\":\"p" + n + "\"}\n");
  }
}

}  // namespace
}  // namespace e2e
