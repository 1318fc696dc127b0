// The deployment client against a tarnwick in this process: no port to pick, no process to
// start, and the appliance's state read directly.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <tarnwick/tarnwick.h>

#include <string>

#include "deploy_client.h"

namespace {

// A throw-away key made for this example only; it protects nothing.
constexpr const char* kKeyPEM = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgJd4j7bqTC8khxari
l4XlFJSJL1Gaj4h2P9ebNWingWKhRANCAARjrv+fhrb3GREuTzw9PLBVd3tH823c
5QmfOIi2ribUfy7siAJSeTdRwzqUf7xFAUej7+a2BmGWCNUjicXFGvKs
-----END PRIVATE KEY-----
)";

// Counts the journal's entries for `target` (the journal is JSON; its entries are the only
// place a "target" member appears).
int requestsTo(const std::string& journal, const std::string& target) {
  std::string needle = "\"target\":\"" + target + "\"";
  int n = 0;
  for (std::size_t at = journal.find(needle); at != std::string::npos;
       at = journal.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

class DeployTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    tarnwick::Options options;
    options.user = "deployer";
    options.password = "s3cret";
    server_ = std::make_unique<tarnwick::Server>(options);
    if (auto error = server_->start()) FAIL() << error->message();
    // httpsURL() names localhost, as the certificate does: the client trusts certPEM() alone,
    // checks the host name and uses the URL as given.
    appliance_ = {server_->httpsURL(), server_->certPEM(), "", "deployer", "s3cret"};
    // Any certificate will do as the one deployed: the server's own is at hand.
    deployment_ = {"web-2027", server_->certPEM(), kKeyPEM, "web"};
  }

  std::unique_ptr<tarnwick::Server> server_;
  Appliance appliance_;
  Deployment deployment_;
};

TEST_F(DeployTest, DeploysCertificateAndKeyAndPointsTheProfileAtThem) {
  ASSERT_EQ(deploy(appliance_, deployment_), "");

  tarnwick::Server& s = *server_;
  EXPECT_EQ(s.upload("web-2027.crt"), deployment_.certPEM);
  EXPECT_EQ(s.upload("web-2027.key"), kKeyPEM);
  EXPECT_EQ(s.stateAt("/uploads/0/pem/kind"), "\"certificate\"");
  EXPECT_EQ(s.stateAt("/uploads/1/pem/kind"), "\"private key\"");
  EXPECT_NE(s.stateAt("/certs/web-2027"), std::nullopt);
  EXPECT_NE(s.stateAt("/keys/web-2027"), std::nullopt);
  EXPECT_EQ(s.stateAt("/profiles/web/cert"), "\"web-2027\"");
  EXPECT_EQ(s.stateAt("/profiles/web/key"), "\"web-2027\"");
  EXPECT_EQ(s.stateAt("/transactions"), "[]");  // committed
  EXPECT_EQ(s.stateAt("/txnCounter"), "1");

  std::string journal = s.requests();
  EXPECT_EQ(requestsTo(journal, "/mgmt/tm/sys/crypto/cert"), 1);
  EXPECT_EQ(requestsTo(journal, "/mgmt/tm/transaction/txn-1"), 1);
  // The client's password never shows, not even in the login body.
  EXPECT_EQ(journal.find("s3cret"), std::string::npos);
}

TEST_F(DeployTest, RetriesAnInstallTheApplianceAnswersWithBusy) {
  ASSERT_EQ(server_->addFault(R"({"method":"POST","path":"/mgmt/tm/sys/crypto/cert",)"
                              R"("action":"reply","status":503,"text":"busy","times":1})"),
            std::nullopt);
  ASSERT_EQ(deploy(appliance_, deployment_), "");
  EXPECT_EQ(server_->stateAt("/profiles/web/cert"), "\"web-2027\"");
  // One 503, then the install that went through.
  std::string journal = server_->requests();
  EXPECT_EQ(requestsTo(journal, "/mgmt/tm/sys/crypto/cert"), 2);
  EXPECT_NE(journal.find("\"status\":503"), std::string::npos);
}

TEST_F(DeployTest, GivesUpOnAnApplianceThatStaysBusyAndLeavesTheProfileAlone) {
  ASSERT_EQ(server_->addFault(R"({"method":"POST","path":"/mgmt/tm/sys/crypto/cert",)"
                              R"("action":"reply","status":503,"text":"busy"})"),
            std::nullopt);
  EXPECT_EQ(deploy(appliance_, deployment_), "install certificate: 503 busy");
  EXPECT_EQ(server_->stateAt("/certs"), "{}");
  EXPECT_EQ(server_->stateAt("/profiles/web"), std::nullopt);
  EXPECT_EQ(server_->stateAt("/txnCounter"), "0");
  EXPECT_EQ(requestsTo(server_->requests(), "/mgmt/tm/sys/crypto/cert"), kAttempts);
}

}  // namespace
