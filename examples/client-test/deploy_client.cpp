#include "deploy_client.h"

#include <curl/curl.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace {

struct Response {
  long status = 0;
  std::string body;
  std::string error;  // set when no HTTP answer came
};

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class Session {
 public:
  explicit Session(const Appliance& appliance) : appliance_(appliance) {}

  void setToken(std::string token) { token_ = std::move(token); }

  // One request; answers of 503 are sent again, up to kAttempts in all.
  Response send(const char* method, const std::string& path, const std::string& body,
                const char* contentType = "application/json") {
    Response r;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      r = once(method, path, body, contentType);
      if (r.status != 503) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
    }
    return r;
  }

 private:
  Response once(const char* method, const std::string& path, const std::string& body,
                const char* contentType) {
    Response r;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    headers = curl_slist_append(headers, (std::string("Content-Type: ") + contentType).c_str());
    if (!token_.empty()) {
      headers = curl_slist_append(headers, ("X-Tarn-Auth-Token: " + token_).c_str());
    }
    if (!appliance_.connectTo.empty()) {
      // "https://host:port" -> "host:port:address"
      std::string hostPort = appliance_.baseURL.substr(appliance_.baseURL.find("://") + 3);
      resolve = curl_slist_append(resolve, (hostPort + ":" + appliance_.connectTo).c_str());
      curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    }
    curl_blob ca{const_cast<char*>(appliance_.caPEM.data()), appliance_.caPEM.size(),
                 CURL_BLOB_COPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
    std::string url = appliance_.baseURL + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) r.error = curl_easy_strerror(code);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return r;
  }

  const Appliance& appliance_;
  std::string token_;
};

// The string member `key` of the first object in `json` that has one: enough for the few
// fields this client reads, without a JSON library.
std::string stringMember(std::string_view json, std::string_view key) {
  std::string quoted = "\"" + std::string(key) + "\":\"";
  std::size_t at = json.find(quoted);
  if (at == std::string_view::npos) return "";
  at += quoted.size();
  std::size_t end = json.find('"', at);
  return end == std::string_view::npos ? "" : std::string(json.substr(at, end - at));
}

// "" when `r` is a 200, else "STEP: STATUS TEXT" (or the transport's failure).
std::string failure(const char* step, const Response& r) {
  if (!r.error.empty()) return std::string(step) + ": " + r.error;
  if (r.status == 200) return "";
  std::string text = r.body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return std::string(step) + ": " + std::to_string(r.status) + " " + text;
}

std::string installBody(const std::string& name, const std::string& localFile) {
  return R"({"name":")" + name + R"(","command":"install","from-local-file":")" + localFile +
         R"("})";
}

}  // namespace

std::string deploy(const Appliance& appliance, const Deployment& d) {
  Session session(appliance);
  Response r = session.send(
      "POST", "/mgmt/shared/authn/login",
      R"({"username":")" + appliance.user + R"(","password":")" + appliance.password + R"("})");
  if (std::string f = failure("login", r); !f.empty()) return f;
  session.setToken(stringMember(r.body, "token"));

  std::string files[2];
  const std::pair<std::string, const std::string*> uploads[] = {{d.name + ".crt", &d.certPEM},
                                                                {d.name + ".key", &d.keyPEM}};
  for (int i = 0; i < 2; ++i) {
    const auto& [file, bytes] = uploads[i];
    r = session.send("POST", "/mgmt/shared/file-transfer/uploads/" + file, *bytes,
                     "application/octet-stream");
    if (std::string f = failure("upload", r); !f.empty()) return f;
    files[i] = stringMember(r.body, "localFilePath");
  }

  r = session.send("POST", "/mgmt/tm/sys/crypto/cert", installBody(d.name, files[0]));
  if (std::string f = failure("install certificate", r); !f.empty()) return f;
  r = session.send("POST", "/mgmt/tm/sys/crypto/key", installBody(d.name, files[1]));
  if (std::string f = failure("install key", r); !f.empty()) return f;

  r = session.send("POST", "/mgmt/tm/transaction", "{}");
  if (std::string f = failure("open transaction", r); !f.empty()) return f;
  std::string txn = stringMember(r.body, "transId");

  r = session.send("PATCH", "/mgmt/tm/ltm/profile/client-ssl/" + d.profile,
                   R"({"cert":")" + d.name + R"(","key":")" + d.name + R"(","chain":""})");
  if (std::string f = failure("patch profile", r); !f.empty()) return f;

  r = session.send("PATCH", "/mgmt/tm/transaction/" + txn, R"({"state":"VALIDATING"})");
  if (std::string f = failure("commit", r); !f.empty()) return f;
  if (stringMember(r.body, "state") != "COMPLETED") return "commit: " + r.body;
  return "";
}
