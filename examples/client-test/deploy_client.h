// A small certificate deployment client for the appliance's management REST API: it logs in,
// uploads a certificate and its key, installs both, and points a client-SSL profile at them
// inside a transaction. It stands for the code a team would test against tarnwick.
#pragma once

#include <string>

struct Appliance {
  std::string baseURL;  // "https://host:port"
  std::string caPEM;    // the certificate the appliance presents, trusted alone
  // When set, the host of baseURL is reached at this address instead of resolving it
  // ("127.0.0.1"), as curl's --resolve does.
  std::string connectTo;
  std::string user;
  std::string password;
};

struct Deployment {
  std::string name;     // the certificate and key objects' name, e.g. "web-2027"
  std::string certPEM;  // uploaded as NAME.crt
  std::string keyPEM;   // uploaded as NAME.key
  std::string profile;  // the client-SSL profile to point at them
};

// How many times a request answered 503 (the appliance is busy) is sent in all.
constexpr int kAttempts = 3;

// Runs the whole deployment. Returns "" on success, otherwise what failed, as
// "install certificate: 503 busy". A failure before the transaction opens leaves the profile
// untouched.
std::string deploy(const Appliance& appliance, const Deployment& deployment);
