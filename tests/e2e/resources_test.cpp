// The management resources against the real binary: uploads, certificates and keys,
// transactions and client-SSL profiles; their edge cases, the store's bound, both ports
// sharing one store, and "Expect: 100-continue" on a large upload.
//
// The appliance routes cannot read back uploads or crypto objects, so these tests run the
// server with its admin listener and read the store through it; what a client can see for
// itself (profiles, transaction ids, install replies, the store's bound) is checked through
// the appliance routes alone.
#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "json/reader.h"
#include "json/writer.h"

using namespace tarnwick;

namespace e2e {
namespace {

// The route constants have no trailing slash, so tests add "/" and a name themselves. For uploads
// and profiles the bare form is a case of its own that must answer 301. For kTxn the bare form
// creates a transaction, and "/" plus an id commits one.
const std::string kUploads = "/mgmt/shared/file-transfer/uploads";
const std::string kProfiles = "/mgmt/tm/ltm/profile/client-ssl";
const std::string kTxn = "/mgmt/tm/transaction";
// A whole header line with no line ending. It serves the two "Expect: 100-continue" tests, which
// write their headers by hand and so cannot use Request's withToken. The raw HTTP/1.1 test has to
// add the "\r\n" after it.
const std::string kTokenHeader = std::string("X-Tarn-Auth-Token: ") + kToken;

// An empty body leaves sendBody false, so a row with body "" is a request sent without one. Rows
// that try a wrong token pass withToken = false and put the bad token in `headers`; otherwise the
// good token would be asked for as well.
Response send(const Server& server, Proto proto, const std::string& method, const std::string& path,
              const std::string& body = "", std::vector<std::string> headers = {},
              bool withToken = true) {
  Request req;
  req.method = method;
  req.proto = proto;
  req.url = urlFor(server, proto, path);
  req.body = body;
  req.sendBody = !body.empty();
  req.headers = std::move(headers);
  req.withToken = withToken;
  return perform(req);
}

// `text` is the message without its line end, because the newline is added here. A caller that
// holds the whole body must cut the last byte first, as expectReply does.
void expectErrorReply(const Response& r, long status, const std::string& text) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, text + "\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// A JSON reply other than login's: sniffed as plain text.
void expectJsonReply(const Response& r, const std::string& text) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, text);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // Error replies carry the same Content-Type as these, so the missing nosniff header is what
  // tells the two kinds apart besides the status.
  EXPECT_FALSE(r.hasHeader("X-Content-Type-Options"));
}

// The delete's reply: status 200, nothing in the body, nothing to sniff.
void expectEmptyReply(const Response& r) {
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  // A reply with no body may leave its length out, since HTTP/2 can end the stream instead. The
  // value is therefore checked just when the header is there.
  if (r.hasHeader("Content-Length")) {
    EXPECT_EQ(r.header("Content-Length"), "0");
  }
}

// Any reply: an error reply for 4xx and 5xx, a redirect for 301 (the body only for GET), else
// a JSON reply; `text` is the whole body.
void expectReply(const Response& r, const std::string& method, long status,
                 const std::string& text) {
  // A HEAD reply has no body whatever the status, so `text` is not compared for it here. This
  // branch must come before the assertion below, because the HEAD rows of the tables give an empty
  // text.
  if (status >= 400) {
    if (method == "HEAD") {
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.body, "");
      return;
    }
    // The assertion keeps size() - 1 from wrapping round on an empty text. The cut removes the
    // newline that expectErrorReply adds again: "unauthorized\n" is 13 bytes, and the 12 before
    // the newline are passed on.
    ASSERT_FALSE(text.empty());
    return expectErrorReply(r, status, text.substr(0, text.size() - 1));
  }
  // For a redirect `text` is the Location and not the body. It goes into the expected link
  // unchanged, so "/x/?a=b" must appear as it stands both in the header and, for GET, in the HTML.
  if (status == 301) {
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("Location"), text);
    if (method == "GET") {
      EXPECT_EQ(r.body, "<a href=\"" + text + "\">Moved Permanently</a>.\n\n");
    } else {
      EXPECT_EQ(r.body, "");
    }
    return;
  }
  // The text is ignored for HEAD here too, which lets AnyMethodCommits pass the same expected body
  // for each method. The check stands before the empty-text one because a HEAD reply may still
  // have the Content-Type that expectEmptyReply refuses.
  if (method == "HEAD") {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    return;
  }
  // An empty text stands for the delete's reply, which has no Content-Type, so a table row asks
  // for that check by leaving its reply "".
  if (text.empty()) return expectEmptyReply(r);
  expectJsonReply(r, text);
}

// Percent-encodes every byte but the unreserved ones and "/".
std::string pathEncode(const std::string& s) {
  // The loop variable is unsigned so that bytes from 0x80 up stay positive, both for isalnum and
  // as an index into the digits. Byte 0xFF gives hex[15] twice, "%FF", and a blank, 0x20, gives
  // "%20". Keeping "/" means that "dir/x.pem" is asked for as a path of two segments.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The JSON text of the object `collection` with member `name` set to the JSON text `value`,
// or removed when `value` is empty.
std::string withMember(const std::string& collection, const std::string& name,
                       const std::string& value) {
  // The result goes through json::appendJSON, the same writer that StoreView::collection uses.
  // Expected and actual collections can thus be compared as plain text, with no difference caused
  // by spacing or the form of a number.
  json::Object o = json::readObject(collection).object;
  if (value.empty()) {
    o.erase(name);
  } else {
    // `value` must be the text of an object, as it is read with readObject and wrapped. The
    // callers pass a whole reply, and the newline at its end does no harm because it follows the
    // object.
    o.insert_or_assign(name, json::Value(json::readObject(value).object));
  }
  std::string out;
  json::appendJSON(out, o);
  return out;
}

// A server with its admin listener, for reading back what the store holds.
class StoreView {
 public:
  // The port is chosen before the server exists, since it has to be in the arguments the Server is
  // built from. That is why server_ is filled in the body, after both arguments are added, and not
  // in the initializer list.
  explicit StoreView(Server::Options o) : adminPort_(freePort()) {
    o.args.push_back("--admin-addr");
    o.args.push_back("127.0.0.1:" + std::to_string(adminPort_));
    server_ = std::make_unique<Server>(o);
    // Waits until the admin listener answers, for 2000 rounds with a sleep of 10 ms, about 20
    // seconds plus the time of the requests. Running out is not reported here; the first call that
    // reads the store then records the failure.
    for (int i = 0; i < 2000 && admin("/admin/state").status != 200; ++i) {
      usleep(10000);
    }
  }

  Server& server() { return *server_; }

  // The JSON text of one member of the store: "certs", "keys", "profiles", "uploads",
  // "transactions".
  std::string collection(const std::string& member) const {
    // Each call fetches the state anew, so a test can take one text before a request and one after
    // it and compare them.
    Response r = admin("/admin/state");
    json::ReadResult st = json::readObject(r.body);
    auto it = st.object.find(member);
    if (r.status != 200 || it == st.object.end()) {
      // ADD_FAILURE is used because a fatal assertion cannot return from a function with a result.
      // The text returned is not JSON. If two failed reads compare equal in a test, that test has
      // still failed through this line.
      ADD_FAILURE() << "no view of the store: " << r.status << " " << r.body.substr(0, 200);
      return "<no store>";
    }
    std::string out;
    json::appendJSON(out, it->second);
    return out;
  }

  // The JSON text of one object of the "certs" or "keys" collection, or "" when absent.
  std::string object(const std::string& collectionName, const std::string& name) const {
    // There are three outcomes: the object's text, "" when the collection has no such name, and
    // "<no store>" with a recorded failure when the view cannot be read. The text has no newline
    // at its end, so a caller adds one before comparing it with a reply.
    Response r = admin("/admin/state");
    json::ReadResult st = json::readObject(r.body);
    auto c = st.object.find(collectionName);
    if (c == st.object.end() || !c->second.asObject()) {
      ADD_FAILURE() << "no view of the store: " << r.status << " " << r.body.substr(0, 200);
      return "<no store>";
    }
    auto o = c->second.asObject()->find(name);
    // No JSON value has an empty text, so "" cannot be mistaken for something that is stored.
    if (o == c->second.asObject()->end()) return "";
    std::string out;
    json::appendJSON(out, o->second);
    return out;
  }

  // The bytes stored under an upload name, or nothing when the name is not stored.
  std::optional<std::string> upload(const std::string& name) const {
    // Any status but 200 counts as "not stored", a failed request included. An optional lets a
    // test tell a missing entry from an empty one: after the GET and HEAD uploads the value must
    // be "" and not nullopt.
    Response r = admin("/admin/uploads/" + pathEncode(name));
    if (r.status != 200) return std::nullopt;
    return r.body;
  }

 private:
  // The admin routes are asked with the token as well. The constructor's polling depends on a
  // refused connection coming back as a status other than 200, and not as a failed test, because
  // the listener may not be up on the first tries.
  Response admin(const std::string& path) const {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(adminPort_) + path;
    r.withToken = true;
    return perform(r);
  }

  // Kept because each admin request builds its URL from it. The constructor calls admin() itself,
  // so this must be set before the polling starts.
  int adminPort_;
  std::unique_ptr<Server> server_;
};

// One server and one store serve every test of this fixture, so what a test leaves behind is there
// for the next one. A new test needs names that no other uses, or must compare before and after.
// Tests that count on "txn-1" or on an empty store start a Server of their own instead.
class Resources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { view_ = new StoreView(defaultOptions()); }
  static void TearDownTestSuite() {
    // The view owns its Server, so this ends the server's life too. The pointer is cleared so that
    // a repeated run of the suite starts again from null.
    delete view_;
    view_ = nullptr;
  }
  static Server& server() { return view_->server(); }
  static StoreView* view_;
};
StoreView* Resources::view_ = nullptr;

// ---------------------------------------------------------------------------------------------
// Uploads

TEST_F(Resources, UploadEdgeCases) {
  // The length is given because the first byte is NUL, and a constructor taking just the pointer
  // would stop there and make an empty string. The seven bytes also hold a CR, an LF and two bytes
  // that are not valid UTF-8.
  const std::string binary("\0\x01\xff\xfe\r\n\x7f", 7);
  struct Case {
    const char* name;
    Proto proto;
    std::string method;
    std::string path;  // after the uploads route
    std::string body;
    std::vector<std::string> headers;
    long status;
    std::string reply;       // the body, or the Location of a redirect
    const char* storedName;  // nullptr: the uploads do not change at all
    std::string stored;      // every byte under storedName afterwards
    bool withToken = true;
  };
  auto path = [](const std::string& name) {
    return "{\"localFilePath\":\"/var/config/rest/downloads/" + name + "\"}\n";
  };
  // The rows run in order and share one store. The first three all append to a.pem, which grows
  // from 10 to 15 to 17 bytes, so moving or dropping one changes what the next must expect. Rows
  // with a null storedName are refusals and redirects; they may add nothing under any name.
  const Case cases[] = {
      {"first piece",
       Proto::Http11,
       "POST",
       "/a.pem",
       "0123456789",
       {},
       200,
       path("a.pem"),
       "a.pem",
       "0123456789"},
      {"second piece is appended",
       Proto::Http2Tls,
       "POST",
       "/a.pem",
       "abcde",
       {},
       200,
       path("a.pem"),
       "a.pem",
       "0123456789abcde"},
      {"Content-Range plays no part",
       Proto::Http11Tls,
       "POST",
       "/a.pem",
       "XY",
       {"Content-Range: 0-1/2"},
       200,
       path("a.pem"),
       "a.pem",
       "0123456789abcdeXY"},
      {"PUT appends",
       Proto::Http11,
       "PUT",
       "/put.pem",
       "p",
       {},
       200,
       path("put.pem"),
       "put.pem",
       "p"},
      {"GET with no body makes an empty entry",
       Proto::Http2Tls,
       "GET",
       "/get.pem",
       "",
       {},
       200,
       path("get.pem"),
       "get.pem",
       ""},
      {"DELETE appends its body",
       Proto::Http11,
       "DELETE",
       "/del.pem",
       "d",
       {},
       200,
       path("del.pem"),
       "del.pem",
       "d"},
      {"any method word",
       Proto::Http11,
       "FROB",
       "/frob.pem",
       "f",
       {},
       200,
       path("frob.pem"),
       "frob.pem",
       "f"},
      {"HEAD", Proto::Http11, "HEAD", "/head.pem", "", {}, 200, "", "head.pem", ""},
      {"binary bytes and a declared type",
       Proto::Http2Tls,
       "POST",
       "/bin",
       binary,
       {"Content-Type: application/octet-stream"},
       200,
       path("bin"),
       "bin",
       binary},
      {"directory in the name",
       Proto::Http11,
       "POST",
       "/dir/x.pem",
       "x",
       {},
       200,
       path("dir/x.pem"),
       "dir/x.pem",
       "x"},
      {"encoded blank",
       Proto::Http11,
       "POST",
       "/my%20cert.pem",
       "m",
       {},
       200,
       path("my cert.pem"),
       "my cert.pem",
       "m"},
      {"encoded slash",
       Proto::Http2Tls,
       "POST",
       "/a%2Fb.pem",
       "s",
       {},
       200,
       path("a/b.pem"),
       "a/b.pem",
       "s"},
      {"escaped characters in the reply",
       Proto::Http11,
       "POST",
       "/%3Cx%26y%3E.pem",
       "e",
       {},
       200,
       path("\\u003cx\\u0026y\\u003e.pem"),
       "<x&y>.pem",
       "e"},
      {"control characters in the reply",
       Proto::Http11,
       "POST",
       "/c%01%0A%09%22.pem",
       "c",
       {},
       200,
       path("c\\u0001\\n\\t\\\".pem"),
       "c\x01\n\t\".pem",
       "c"},
      {"line separators in the reply",
       Proto::Http2Tls,
       "POST",
       "/l%E2%80%A8%E2%80%A9",
       "l",
       {},
       200,
       path("l\\u2028\\u2029"),
       "l\xe2\x80\xa8\xe2\x80\xa9",
       "l"},
      {"a byte that is not UTF-8 in the reply",
       Proto::Http11,
       "POST",
       "/bad%FFname",
       "b",
       {},
       200,
       path("bad\\ufffdname"),
       "bad\xff"
       "name",
       "b"},
      {"query plays no part",
       Proto::Http11,
       "POST",
       "/q.pem?offset=10&x=1",
       "q",
       {},
       200,
       path("q.pem"),
       "q.pem",
       "q"},
      {"name ending in a slash",
       Proto::Http11,
       "POST",
       "/dir/",
       "t",
       {},
       200,
       path("dir/"),
       "dir/",
       "t"},
      {"no token",
       Proto::Http11,
       "POST",
       "/denied.pem",
       "n",
       {},
       401,
       "unauthorized\n",
       nullptr,
       "",
       false},
      {"wrong token",
       Proto::Http2Tls,
       "POST",
       "/denied.pem",
       "n",
       {"X-Tarn-Auth-Token: nope"},
       401,
       "unauthorized\n",
       nullptr,
       "",
       false},
      {"no trailing slash, POST",
       Proto::Http11,
       "POST",
       "",
       "r",
       {},
       301,
       kUploads + "/",
       nullptr,
       ""},
      {"no trailing slash, GET keeps the query",
       Proto::Http2Tls,
       "GET",
       "?x=1",
       "",
       {},
       301,
       kUploads + "/?x=1",
       nullptr,
       ""},
      {"doubled slash",
       Proto::Http11,
       "POST",
       "//x.pem",
       "r",
       {},
       301,
       kUploads + "/x.pem",
       nullptr,
       ""},
      {"dot segment",
       Proto::Http11,
       "PUT",
       "/./x.pem",
       "r",
       {},
       301,
       kUploads + "/x.pem",
       nullptr,
       ""},
      {"dot-dot segment",
       Proto::Http11Tls,
       "POST",
       "/a/../x.pem",
       "r",
       {},
       301,
       kUploads + "/x.pem",
       nullptr,
       ""},
      {"empty name", Proto::Http11, "POST", "/", "z", {}, 200, path(""), "", "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(protoName(c.proto) + ": " + c.name);
    // Read before the request, as rows that must store nothing are judged by comparing the whole
    // collection. That also catches an entry made under a name the row did not foresee.
    std::string before = view_->collection("uploads");
    std::vector<std::string> headers = c.headers;
    Response r = send(server(), c.proto, c.method, kUploads + c.path, c.body, headers, c.withToken);
    expectReply(r, c.method, c.status, c.reply);
    if (c.storedName == nullptr) {
      EXPECT_EQ(view_->collection("uploads"), before);
    } else {
      // Compares an optional with a string: a name that was not stored fails even when the
      // expected bytes are empty.
      EXPECT_EQ(view_->upload(c.storedName), c.stored);
    }
  }
}

TEST_F(Resources, UploadBodiesWithoutALengthAreStoredWhole) {
  std::string body;
  // 2 MiB of a pattern that does not repeat every 256 bytes, since i / 251 shifts it as it goes.
  // Byte 0 is 0, but byte 256 is (1792 + 1) & 0xff = 1. A piece that is lost, doubled or out of
  // place therefore shows, which it might not in a body of one letter.
  for (int i = 0; i < (1 << 21); ++i) body.push_back(static_cast<char>((i * 7 + i / 251) & 0xff));
  for (Proto proto : {Proto::Http11, Proto::Http11Tls, Proto::Http2Tls}) {
    SCOPED_TRACE(protoName(proto));
    // Each protocol gets its own name, because uploads append: with a shared name the second round
    // would find 4 MiB instead of 2.
    std::string name = "unsized-" + std::to_string(static_cast<int>(proto));
    Request req;
    req.method = "POST";
    req.proto = proto;
    req.url = urlFor(server(), proto, kUploads + "/" + name);
    req.withToken = true;
    req.body = body;
    Response r = performUnsized(req, 10000);
    expectJsonReply(r, "{\"localFilePath\":\"/var/config/rest/downloads/" + name + "\"}\n");
    std::optional<std::string> stored = view_->upload(name);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->size(), body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 2 MiB. The size
    // check above tells a cut-off body from a changed one.
    EXPECT_TRUE(*stored == body);
  }
}

// Each of the 16 uploaders sends 100000 copies of its own letter, 'A' to 'P', over alternating
// protocols. The appends may land in any order, so the test checks just that every block is whole
// and that each letter is there.
TEST_F(Resources, ConcurrentAppendsToOneNameNeverInterleave) {
  const size_t kBlock = 100000;
  const int kUploaders = 16;
  std::vector<Request> reqs(kUploaders);
  for (int i = 0; i < kUploaders; ++i) {
    reqs[i].method = "POST";
    reqs[i].proto = i % 2 ? Proto::Http2Tls : Proto::Http11;
    reqs[i].url = urlFor(server(), reqs[i].proto, kUploads + "/together.bin");
    reqs[i].withToken = true;
    reqs[i].body = std::string(kBlock, static_cast<char>('A' + i));
  }
  for (const Response& r : performConcurrently(reqs)) EXPECT_EQ(r.status, 200) << r.error;
  std::optional<std::string> stored = view_->upload("together.bin");
  ASSERT_TRUE(stored.has_value());
  // Fatal, because the loop below steps by whole blocks and means something only when the size is
  // exactly 16 * 100000 = 1600000.
  ASSERT_EQ(stored->size(), kBlock * kUploaders);
  std::set<char> seen;
  for (size_t at = 0; at < stored->size(); at += kBlock) {
    char first = (*stored)[at];
    // The first byte that differs must be the start of the next block. For at = 0 that is 100000;
    // for the last block, at 1500000, there is none and the search gives npos. Neighbouring blocks
    // do differ, because each letter is sent once.
    EXPECT_EQ(stored->find_first_not_of(first, at),
              at + kBlock < stored->size() ? at + kBlock : std::string::npos)
        << "block at " << at << " is mixed";
    seen.insert(first);
  }
  // With 16 pure blocks, 16 different letters mean that each upload landed exactly once. A block
  // stored twice in place of another would pass the size check but fail here.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kUploaders));
}

// ---------------------------------------------------------------------------------------------
// Certificates and keys

struct Kind {
  // Certificates and keys are expected to behave alike, so the tests run one table over both
  // kinds. `collection` and `other` are the names under which the admin view shows this kind and
  // its twin.
  const char* name;
  std::string install;  // exact route
  std::string remove;   // subtree route, ends in "/"
  const char* collection;
  const char* other;
};
// Some tests find the twin by comparing an element's address with &kKinds[0]. Loops over the table
// must therefore take each Kind by reference, and the table must stay a pair.
const Kind kKinds[] = {
    {"certificate", "/mgmt/tm/sys/crypto/cert", "/mgmt/tm/sys/crypto/cert/", "certs", "keys"},
    {"key", "/mgmt/tm/sys/crypto/key", "/mgmt/tm/sys/crypto/key/", "keys", "certs"},
};

TEST_F(Resources, CryptoObjectEdgeCases) {
  // None: the collection's text is the same afterwards. Stored: `object` now holds exactly the
  // reply. Removed: `object` was there before and is gone, with the rest unchanged.
  enum class Effect { None, Stored, Removed };
  struct Case {
    const char* name;
    Proto proto;
    std::string method;
    bool toDelete;     // the delete route + `path`, else the install route + `path`
    std::string path;  // a name below the delete route, or a query after the install route
    std::string body;
    long status;
    std::string reply;
    Effect effect;
    std::string object = "";  // the object's name for Stored and Removed
    bool withToken = true;
  };
  const std::string raw(
      "{\"name\":\"bad-utf8\",\"raw\":\"a\xff"
      "b\",\"sur\":\"\\ud800\"}");
  // The rows run in order, once for each kind, and the deletes need the installs above them: a/b
  // is removed through "a%2Fb", and the same delete again still gets 200 but changes nothing. The
  // redirected deletes of a//b, x/./y and ../up must leave those objects for the encoded rows at
  // the end. In the number row 1e20 is written out and 1e21 keeps its exponent, and
  // 12345678901234567890 comes back as 12345678901234567000, since it passes through a double.
  const Case cases[] = {
      {"install", Proto::Http11, "POST", false, "", R"({"name":"c1"})", 200, "{\"name\":\"c1\"}\n",
       Effect::Stored, "c1"},
      {"members sorted, capitals first", Proto::Http2Tls, "POST", false, "",
       R"({"name":"n2","b":1,"a":2,"B":3,"keys":0,"key":0})", 200,
       "{\"B\":3,\"a\":2,\"b\":1,\"key\":0,\"keys\":0,\"name\":\"n2\"}\n", Effect::Stored, "n2"},
      {"numbers in the writer's form", Proto::Http11Tls, "POST", false, "",
       R"({"name":"num","one":1.0,"big":1e21,"tiny":0.0000001,"t2":0.00000015,"negz":-0.0,)"
       R"("e20":1e20,"micro":0.000001,"half":0.5,"int":100,"long":12345678901234567890})",
       200,
       "{\"big\":1e+21,\"e20\":100000000000000000000,\"half\":0.5,\"int\":100,"
       "\"long\":12345678901234567000,\"micro\":0.000001,\"name\":\"num\",\"negz\":-0,"
       "\"one\":1,\"t2\":1.5e-7,\"tiny\":1e-7}\n",
       Effect::Stored, "num"},
      {"strings in the writer's form", Proto::Http11, "POST", false, "",
       R"({"name":"str","html":"<a&b>","ctl":"\u001b\u0001","ws":"\b\f\n\r\t","q":"\"\\",)"
       R"("sep":"\u2028\u2029","slash":"\/","del":"\u007f","utf8":"\u00e9"})",
       200,
       "{\"ctl\":\"\\u001b\\u0001\",\"del\":\"\x7f\",\"html\":\"\\u003ca\\u0026b\\u003e\","
       "\"name\":\"str\",\"q\":\"\\\"\\\\\",\"sep\":\"\\u2028\\u2029\",\"slash\":\"/\","
       "\"utf8\":\"\xc3\xa9\",\"ws\":\"\\b\\f\\n\\r\\t\"}\n",
       Effect::Stored, "str"},
      {"bad UTF-8 and a lone surrogate", Proto::Http11, "POST", false, "", raw, 200,
       "{\"name\":\"bad-utf8\",\"raw\":\"a\xef\xbf\xbd"
       "b\",\"sur\":\"\xef\xbf\xbd\"}\n",
       Effect::Stored, "bad-utf8"},
      {"later duplicate wins", Proto::Http11, "POST", false, "", R"({"name":"dup","a":1,"a":2})",
       200, "{\"a\":2,\"name\":\"dup\"}\n", Effect::Stored, "dup"},
      {"later duplicate name files it", Proto::Http11, "POST", false, "",
       R"({"name":"first","name":"second"})", 200, "{\"name\":\"second\"}\n", Effect::Stored,
       "second"},
      {"nothing after the object is read", Proto::Http2Tls, "POST", false, "",
       R"({"name":"junk"} {"name":"other"} xyz)", 200, "{\"name\":\"junk\"}\n", Effect::Stored,
       "junk"},
      {"nested members sorted", Proto::Http11, "POST", false, "",
       R"({"name":"nest","o":{"z":1,"a":[{"y":true,"b":null}]}})", 200,
       "{\"name\":\"nest\",\"o\":{\"a\":[{\"b\":null,\"y\":true}],\"z\":1}}\n", Effect::Stored,
       "nest"},
      {"install query plays no part", Proto::Http11, "POST", false, "?expand=true",
       R"({"name":"rep","a":1,"b":2})", 200, "{\"a\":1,\"b\":2,\"name\":\"rep\"}\n", Effect::Stored,
       "rep"},
      {"reinstall replaces whole", Proto::Http2Tls, "POST", false, "", R"({"name":"rep","c":3})",
       200, "{\"c\":3,\"name\":\"rep\"}\n", Effect::Stored, "rep"},
      {"name with a slash", Proto::Http11, "POST", false, "", R"({"name":"a/b"})", 200,
       "{\"name\":\"a/b\"}\n", Effect::Stored, "a/b"},
      {"name with two slashes", Proto::Http11, "POST", false, "", R"({"name":"a//b"})", 200,
       "{\"name\":\"a//b\"}\n", Effect::Stored, "a//b"},
      {"name with a dot segment", Proto::Http11, "POST", false, "", R"({"name":"x/./y"})", 200,
       "{\"name\":\"x/./y\"}\n", Effect::Stored, "x/./y"},
      {"name with a dot-dot segment", Proto::Http11, "POST", false, "", R"({"name":"../up"})", 200,
       "{\"name\":\"../up\"}\n", Effect::Stored, "../up"},
      {"name ending in a slash", Proto::Http11, "POST", false, "", R"({"name":"n2/"})", 200,
       "{\"name\":\"n2/\"}\n", Effect::Stored, "n2/"},

      {"name a number", Proto::Http11, "POST", false, "", R"({"name":1})", 400, "missing name\n",
       Effect::None},
      {"name a boolean", Proto::Http2Tls, "POST", false, "", R"({"name":true})", 400,
       "missing name\n", Effect::None},
      {"name null", Proto::Http11, "POST", false, "", R"({"name":null})", 400, "missing name\n",
       Effect::None},
      {"name a list", Proto::Http11, "POST", false, "", R"({"name":["a"]})", 400, "missing name\n",
       Effect::None},
      {"name an object", Proto::Http11, "POST", false, "", R"({"name":{"a":"b"}})", 400,
       "missing name\n", Effect::None},
      {"name empty", Proto::Http11Tls, "POST", false, "", R"({"name":""})", 400, "missing name\n",
       Effect::None},
      {"no name", Proto::Http11, "POST", false, "", R"({"Name":"x"})", 400, "missing name\n",
       Effect::None},
      {"body null", Proto::Http11, "POST", false, "", "null", 400, "missing name\n", Effect::None},
      {"empty body", Proto::Http2Tls, "POST", false, "", "", 400, "bad body: EOF\n", Effect::None},
      {"blank body", Proto::Http11, "POST", false, "", " \r\n\t ", 400, "bad body: EOF\n",
       Effect::None},
      {"cut-off body", Proto::Http11, "POST", false, "", R"({"name":"cut")", 400,
       "bad body: unexpected EOF\n", Effect::None},

      {"GET on the install route", Proto::Http11, "GET", false, "", "", 405, "method not allowed\n",
       Effect::None},
      {"small-letter post", Proto::Http11, "post", false, "", R"({"name":"low"})", 405,
       "method not allowed\n", Effect::None},
      {"PUT on the install route", Proto::Http2Tls, "PUT", false, "", R"({"name":"put"})", 405,
       "method not allowed\n", Effect::None},
      {"DELETE on the install route", Proto::Http11, "DELETE", false, "", "", 405,
       "method not allowed\n", Effect::None},
      {"HEAD on the install route", Proto::Http11, "HEAD", false, "", "", 405, "", Effect::None},
      {"wrong method with a body that does not parse", Proto::Http11, "PATCH", false, "", "{\"na",
       405, "method not allowed\n", Effect::None},
      {"POST below the delete route", Proto::Http11, "POST", true, "posted", R"({"name":"posted"})",
       405, "method not allowed\n", Effect::None},
      {"GET below the delete route", Proto::Http2Tls, "GET", true, "c1", "", 405,
       "method not allowed\n", Effect::None},
      {"no token, wrong method", Proto::Http11, "GET", false, "", "", 401, "unauthorized\n",
       Effect::None, "", false},
      {"no token, good install", Proto::Http11, "POST", false, "", R"({"name":"denied"})", 401,
       "unauthorized\n", Effect::None, "", false},
      {"no token, delete", Proto::Http2Tls, "DELETE", true, "c1", "", 401, "unauthorized\n",
       Effect::None, "", false},

      {"encoded slash deletes a/b", Proto::Http11, "DELETE", true, "a%2Fb", "", 200, "",
       Effect::Removed, "a/b"},
      {"delete a name never installed", Proto::Http11, "DELETE", true, "never", "", 200, "",
       Effect::None},
      {"delete it again", Proto::Http2Tls, "DELETE", true, "a%2Fb", "", 200, "", Effect::None},
      {"delete the empty name", Proto::Http11, "DELETE", true, "", "", 200, "", Effect::None},
      {"delete query plays no part", Proto::Http11Tls, "DELETE", true, "c1?force=true", "", 200, "",
       Effect::Removed, "c1"},
      {"delete body plays no part", Proto::Http11, "DELETE", true, "junk", "{not json", 200, "",
       Effect::Removed, "junk"},
      {"trailing slash is another name", Proto::Http11, "DELETE", true, "n2/", "", 200, "",
       Effect::Removed, "n2/"},
      {"doubled slash is redirected", Proto::Http11, "DELETE", true, "a//b", "", 301,
       "/mgmt/tm/sys/crypto/{kind}/a/b", Effect::None},
      {"dot segment is redirected", Proto::Http11, "DELETE", true, "x/./y", "", 301,
       "/mgmt/tm/sys/crypto/{kind}/x/y", Effect::None},
      {"dot-dot is redirected", Proto::Http11, "DELETE", true, "../up", "", 301,
       "/mgmt/tm/sys/crypto/up", Effect::None},
      {"encoded doubled slash deletes", Proto::Http2Tls, "DELETE", true, "a%2F%2Fb", "", 200, "",
       Effect::Removed, "a//b"},
      {"encoded dot segment deletes", Proto::Http11, "DELETE", true, "x%2F.%2Fy", "", 200, "",
       Effect::Removed, "x/./y"},
      {"encoded dot-dot deletes", Proto::Http11, "DELETE", true, "%2E%2E%2Fup", "", 200, "",
       Effect::Removed, "../up"},
  };
  for (const Kind& kind : kKinds) {
    // Wrapping one side in std::string makes this a comparison of characters; two const char*
    // would be compared as addresses.
    const std::string word = kind.collection == std::string("certs") ? "cert" : "key";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ", " + protoName(c.proto) + ": " + c.name);
      std::string before = view_->collection(kind.collection);
      std::string otherBefore = view_->collection(kind.other);
      std::string path = (c.toDelete ? kind.remove : kind.install) + c.path;
      std::string reply = c.reply;
      // Two redirect rows name the route with "{kind}", six characters, replaced by "cert" or
      // "key": "/mgmt/tm/sys/crypto/{kind}/a/b" becomes "/mgmt/tm/sys/crypto/cert/a/b". The checks
      // of stored objects below use c.reply itself, as no such row has the placeholder.
      if (size_t at = reply.find("{kind}"); at != std::string::npos) reply.replace(at, 6, word);
      Response r = send(server(), c.proto, c.method, path, c.body, {}, c.withToken);
      expectReply(r, c.method, c.status, reply);
      std::string after = view_->collection(kind.collection);
      switch (c.effect) {
        case Effect::None:
          EXPECT_EQ(after, before);
          break;
        case Effect::Stored:
          // The reply is the full object as stored, so the old collection with that one member set
          // must equal the new one. This shows both that the object is right and that no other
          // member moved.
          EXPECT_EQ(after, withMember(before, c.object, c.reply));
          EXPECT_EQ(view_->object(kind.collection, c.object) + "\n", c.reply);
          break;
        case Effect::Removed:
          // Makes sure that the row tests something. If the name was not stored, removing it from
          // `before` would change nothing, and the next check would pass even though no delete
          // took place.
          EXPECT_NE(withMember(before, c.object, ""), before) << "not stored before";
          EXPECT_EQ(after, withMember(before, c.object, ""));
          break;
      }
      // The twin collection is never touched.
      EXPECT_EQ(view_->collection(kind.other), otherBefore);
    }
  }
}

// The reader's limits: 10000 levels of nesting are read, one more is a syntax failure; a number
// too large for a double is a failure too. What fails stores nothing.
TEST_F(Resources, ReaderLimitsThroughAnInstall) {
  // The object is level 1 and each "[" adds one, so `lists` lists make a depth of lists + 1. With
  // 10000 the body is 10001 deep and refused; with 9999 it is 10000 deep and just fits.
  auto nested = [](const std::string& name, int lists) {
    return "{\"name\":\"" + name + "\",\"x\":" + std::string(lists, '[') + std::string(lists, ']') +
           "}";
  };
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    std::string before = view_->collection(kind.collection);
    // 1e400 is beyond the largest double, about 1.8e308, so neither it nor its negative can be
    // held as a number.
    const std::string refused[] = {nested("deeper", 10000), R"({"name":"huge","x":1e400})",
                                   R"({"name":"huge","x":-1e400})"};
    for (const std::string& body : refused) {
      SCOPED_TRACE(body.substr(0, 40));
      Response r = send(server(), Proto::Http2Tls, "POST", kind.install, body);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body.rfind("bad body: ", 0), 0u) << r.body;
      // The wording after "bad body: " is left open, so the reply is compared with its own text.
      // What this still checks is the headers and that the body ends in a newline.
      expectErrorReply(r, 400, r.body.substr(0, r.body.size() - 1));
    }
    EXPECT_EQ(view_->collection(kind.collection), before);
    // The object itself is the first level. It is deleted again at once: the store's view
    // nests it deeper than any reader takes.
    expectJsonReply(send(server(), Proto::Http11, "POST", kind.install, nested("deep", 9999)),
                    nested("deep", 9999) + "\n");
    // Must come before the next read of the collection. The state wraps the object in two more
    // levels, the root and the collection, so reading it back while "deep" is stored would mean
    // 10002 levels.
    expectEmptyReply(send(server(), Proto::Http11, "DELETE", kind.remove + "deep"));
    EXPECT_EQ(view_->collection(kind.collection), before);
  }
}

TEST_F(Resources, CertificateAndKeyOfOneNameAreIndependent) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // The other element of kKinds. The outer loop thus tries the delete both ways: the certificate
    // goes while the key stays, and then the reverse.
    const Kind& twin = &kind == &kKinds[0] ? kKinds[1] : kKinds[0];
    ASSERT_EQ(
        send(server(), Proto::Http11, "POST", kind.install, R"({"name":"pair","k":1})").status,
        200);
    ASSERT_EQ(
        send(server(), Proto::Http11, "POST", twin.install, R"({"name":"pair","t":2})").status,
        200);
    expectEmptyReply(send(server(), Proto::Http2Tls, "DELETE", kind.remove + "pair"));
    EXPECT_EQ(view_->object(kind.collection, "pair"), "");
    EXPECT_EQ(view_->object(twin.collection, "pair"), "{\"name\":\"pair\",\"t\":2}");
    // Clears what is left, so that the second round, with the roles swapped, starts with neither
    // object.
    expectEmptyReply(send(server(), Proto::Http11, "DELETE", twin.remove + "pair"));
  }
}

// ---------------------------------------------------------------------------------------------
// Transactions

struct Step {
  // One request and its whole expected reply. Steps have no effect field: what a step changed, or
  // did not change, is shown by the replies of later steps, so their order is part of the test.
  const char* name;
  Proto proto;
  std::string method;
  std::string path;
  std::string body;
  long status;
  std::string reply;  // body, or the Location of a redirect
  std::vector<std::string> headers = {};
  bool withToken = true;
};

// Sends the steps one at a time, each after the reply to the one before. A failed step does not
// stop the run, so one early failure can bring on more below it; the trace names the step that
// each belongs to.
void runSteps(const Server& server, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(protoName(s.proto) + " " + s.method + " " + s.path + ": " + s.name);
    Response r = send(server, s.proto, s.method, s.path, s.body, s.headers, s.withToken);
    expectReply(r, s.method, s.status, s.reply);
  }
}

// A new server numbers its transactions from 1, so tests that name exact ids start their own
// Server and know how many creates came before.
std::string started(int n) {
  return "{\"state\":\"STARTED\",\"transId\":\"txn-" + std::to_string(n) + "\"}\n";
}
// Takes the whole id and not the number, so the text can be checked against the very id that the
// path named.
std::string completed(const std::string& id) {
  return "{\"state\":\"COMPLETED\",\"transId\":\"" + id + "\"}\n";
}

// Ids are spent by successful creates alone: the refusals, redirects and failed commits between
// the second and third create must leave the next id at txn-3. Likewise the near misses, such as
// "TXN-1", "txn-01" and "txn-3%2F", must not use up the real transactions, which are committed
// later in the table.
TEST(Transactions, OpenAndCommit) {
  Server server(defaultOptions());
  const std::string notFound = "transaction not found\n";
  const std::string na = "method not allowed\n";
  const std::vector<Step> steps = {
      {"GET on the create route", Proto::Http11, "GET", kTxn, "", 405, na},
      {"no token", Proto::Http2Tls, "POST", kTxn, "", 401, "unauthorized\n", {}, false},
      {"wrong token",
       Proto::Http11,
       "POST",
       kTxn,
       "",
       401,
       "unauthorized\n",
       {"Authorization: Bearer nope"},
       false},
      {"small-letter post", Proto::Http11, "post", kTxn, "", 405, na},
      {"PUT", Proto::Http11Tls, "PUT", kTxn, "{}", 405, na},
      {"doubled slash is redirected", Proto::Http11, "POST", "/mgmt//tm/transaction", "", 301,
       kTxn},
      {"dot segment is redirected", Proto::Http2Tls, "POST", "/mgmt/tm/./transaction", "", 301,
       kTxn},
      {"the subtree route commits the empty id", Proto::Http11, "POST", kTxn + "/", "", 404,
       notFound},
      {"first create", Proto::Http2Tls, "POST", kTxn, "", 200, started(1)},
      {"create ignores query and body", Proto::Http11Tls, "POST", kTxn + "?expand=1", "{not json",
       200, started(2)},
      {"trailing slash is another id", Proto::Http11, "PATCH", kTxn + "/txn-1/",
       R"({"state":"VALIDATING"})", 404, notFound},
      {"ids compare exactly (case)", Proto::Http11, "PATCH", kTxn + "/TXN-1", "", 404, notFound},
      {"ids compare exactly (zero)", Proto::Http11, "PATCH", kTxn + "/txn-01", "", 404, notFound},
      {"ids compare exactly (encoded blank)", Proto::Http11, "PATCH", kTxn + "/txn-1%20", "", 404,
       notFound},
      {"commit without a token",
       Proto::Http11,
       "PATCH",
       kTxn + "/txn-1",
       R"({"state":"VALIDATING"})",
       401,
       "unauthorized\n",
       {},
       false},
      {"commit with a wrong token",
       Proto::Http2Tls,
       "PATCH",
       kTxn + "/txn-1",
       "",
       401,
       "unauthorized\n",
       {"X-Tarn-Auth-Token: nope"},
       false},
      {"doubled slash before the id is redirected", Proto::Http11, "PATCH",
       "/mgmt/tm/transaction//txn-1", "", 301, kTxn + "/txn-1"},
      {"commit by GET, body ignored", Proto::Http11, "GET", kTxn + "/txn-1", "{junk", 200,
       completed("txn-1")},
      {"second commit", Proto::Http2Tls, "PATCH", kTxn + "/txn-1", "", 404, notFound},
      {"commit with a query", Proto::Http11Tls, "PATCH", kTxn + "/txn-2?x=1",
       R"({"state":"VALIDATING"})", 200, completed("txn-2")},
      {"refusals and redirects used no id", Proto::Http11, "POST", kTxn, "", 200, started(3)},
      {"encoded slash makes another id", Proto::Http11, "POST", kTxn + "/txn-3%2F", "", 404,
       notFound},
      {"commit over another port", Proto::Http11, "DELETE", kTxn + "/txn-3", "", 200,
       completed("txn-3")},
      {"numbering goes on after commits", Proto::Http2Tls, "POST", kTxn, "", 200, started(4)},
  };
  runSteps(server, steps);
}

TEST(Transactions, AnyMethodCommits) {
  Server server(defaultOptions());
  // Counts the creates across both loops: 8 methods over 2 protocols open txn-1 to txn-16. Each
  // round must create exactly one transaction, or the ids expected after it are wrong.
  int n = 0;
  for (const char* method : {"PATCH", "POST", "GET", "DELETE", "PUT", "OPTIONS", "FROB", "HEAD"}) {
    for (Proto proto : {Proto::Http11, Proto::Http2Tls}) {
      SCOPED_TRACE(protoName(proto) + " " + method);
      std::string id = "txn-" + std::to_string(++n);
      ASSERT_EQ(send(server, proto, "POST", kTxn).body, started(n));
      Response r = send(server, proto, method, kTxn + "/" + id, R"({"state":"VALIDATING"})");
      expectReply(r, method, 200, completed(id));
      // A second commit must fail, which proves that the first took effect. For HEAD this matters
      // most, since its own reply shows no more than a status.
      expectErrorReply(send(server, proto, "PATCH", kTxn + "/" + id), 404, "transaction not found");
    }
  }
}

// Twelve commits race for one id, four of them over plain HTTP and eight over HTTP/2, so the race
// also crosses the two ports.
TEST(Transactions, OfConcurrentCommitsOfOneIdExactlyOneCompletes) {
  Server server(defaultOptions());
  ASSERT_EQ(send(server, Proto::Http11, "POST", kTxn).body, started(1));
  std::vector<Request> reqs(12);
  for (size_t i = 0; i < reqs.size(); ++i) {
    reqs[i].method = "PATCH";
    reqs[i].proto = i % 3 == 0 ? Proto::Http11 : Proto::Http2Tls;
    reqs[i].url = urlFor(server, reqs[i].proto, kTxn + "/txn-1");
    reqs[i].withToken = true;
  }
  int completedCount = 0, notFound = 0;
  for (const Response& r : performConcurrently(reqs)) {
    if (r.status == 200 && r.body == completed("txn-1")) ++completedCount;
    if (r.status == 404 && r.body == "transaction not found\n") ++notFound;
  }
  // 1 + 11 makes all 12 requests, so the two counts together also rule out any third kind of
  // reply, such as a failed connection or a 500.
  EXPECT_EQ(completedCount, 1);
  EXPECT_EQ(notFound, 11);
}

// ---------------------------------------------------------------------------------------------
// Client-SSL profiles

TEST_F(Resources, ProfileReadsAndMerges) {
  const std::string P = kProfiles + "/";
  const std::string na = "method not allowed\n";
  auto fresh = [](const std::string& name) {
    return "{\"cert\":\"\",\"chain\":\"\",\"key\":\"\",\"name\":\"" + name + "\"}\n";
  };
  // This text and the seven that follow are the stages p-full goes through, each being the one
  // before with a single merge applied. If a step's body changes, the later stages have to be
  // changed with it.
  const std::string full =
      "{\"cert\":\"c1\",\"chain\":\"ch1\",\"key\":\"k1\",\"name\":\"p-full\"}\n";
  const std::string merged1 =
      "{\"cert\":\"c1\",\"chain\":\"ch1\",\"key\":\"k2\",\"name\":\"p-full\"}\n";
  const std::string merged2 =
      "{\"cert\":\"c1\",\"chain\":\"ch2\",\"key\":\"k2\",\"name\":\"p-full\"}\n";
  // Null is a value like any other here: the member stays in the profile with null, and is not
  // taken out.
  const std::string nulled =
      "{\"cert\":null,\"chain\":\"ch2\",\"key\":\"k2\",\"name\":\"p-full\"}\n";
  const std::string withOpts =
      "{\"cert\":null,\"chain\":\"ch2\",\"key\":\"k2\",\"name\":\"p-full\","
      "\"opts\":{\"a\":1,\"b\":[2,\"\\u003c\"]}}\n";
  // The merge works on top-level members alone. The new opts holds just "c"; the old "a" and "b"
  // inside it are not kept.
  const std::string optsReplaced =
      "{\"cert\":null,\"chain\":\"ch2\",\"key\":\"k2\",\"name\":\"p-full\",\"opts\":{\"c\":3}}\n";
  const std::string renamed =
      "{\"cert\":null,\"chain\":\"ch2\",\"key\":\"k2\",\"name\":\"renamed\",\"opts\":{\"c\":3}}\n";
  const std::string renamedMore =
      "{\"cert\":null,\"chain\":\"ch2\",\"key\":\"k2\",\"name\":\"renamed\",\"opts\":{\"c\":3},"
      "\"x\":1}\n";
  // The PUT of {"x":1} is what proves that the reads and refusals before it stored nothing. Had a
  // GET saved the default it returned, the reply would also show the empty cert, chain and key.
  std::vector<Step> before = {
      {"never stored: the default", Proto::Http11, "GET", P + "p-new", "", 200, fresh("p-new")},
      {"asking again", Proto::Http2Tls, "GET", P + "p-new", "", 200, fresh("p-new")},
      {"refused PUT without a token",
       Proto::Http11,
       "PUT",
       P + "p-new",
       R"({"cert":"c"})",
       401,
       "unauthorized\n",
       {},
       false},
      {"refused PATCH with a wrong token and a bad body",
       Proto::Http11,
       "PATCH",
       P + "p-new",
       "{bad",
       401,
       "unauthorized\n",
       {"X-Tarn-Auth-Token: nope"},
       false},
      {"neither GET nor a refusal stored anything", Proto::Http11Tls, "PUT", P + "p-new",
       R"({"x":1})", 200, "{\"name\":\"p-new\",\"x\":1}\n"},
      {"no default members are added", Proto::Http2Tls, "GET", P + "p-new", "", 200,
       "{\"name\":\"p-new\",\"x\":1}\n"},
      {"create: name from the path", Proto::Http11, "PUT", P + "p-full",
       R"({"cert":"c1","key":"k1","chain":"ch1","name":"ignored"})", 200, full},
      {"PATCH of one member", Proto::Http2Tls, "PATCH", P + "p-full", R"({"key":"k2"})", 200,
       merged1},
      {"PUT merges too", Proto::Http11, "PUT", P + "p-full", R"({"chain":"ch2"})", 200, merged2},
      {"null is stored", Proto::Http11, "PATCH", P + "p-full", R"({"cert":null})", 200, nulled},
      {"a null body changes nothing", Proto::Http11Tls, "PATCH", P + "p-full", "null", 200, nulled},
  };
  // Has to run before the loop below, which sends bad bodies to p-full as these steps leave it,
  // with cert null and key k2.
  runSteps(server(), before);
  // Bodies that are not objects: the text starts "bad body: "; the steps after show that the
  // profile is unchanged.
  for (const char* body : {"[1]", "\"cert\"", "12", "false", "{\"cert\" \"x\"}"}) {
    SCOPED_TRACE(body);
    Response r = send(server(), Proto::Http11, "PATCH", P + "p-full", body);
    EXPECT_EQ(r.status, 400);
    // Just the start of the text is fixed for these bodies; the line after this one then checks
    // the headers and the newline at the end.
    EXPECT_EQ(r.body.rfind("bad body: ", 0), 0u) << r.body;
    expectErrorReply(r, 400, r.body.substr(0, r.body.size() - 1));
  }
  // Starts from the `nulled` stage, and the first GET shows that none of the bad bodies or wrong
  // methods changed it. A "name" in a body is an ordinary member: after the rename the profile is
  // still found under p-full. The GETs of the empty name and of "dbl" must come before anything is
  // stored under the empty name, as a default reply is their proof that the redirects wrote
  // nothing.
  std::vector<Step> after = {
      {"an empty body", Proto::Http2Tls, "PUT", P + "p-full", "", 400, "bad body: EOF\n"},
      {"a cut-off body", Proto::Http11, "PATCH", P + "p-full", R"({"cert":"x")", 400,
       "bad body: unexpected EOF\n"},
      {"HEAD", Proto::Http11, "HEAD", P + "p-full", "", 405, ""},
      {"POST", Proto::Http11, "POST", P + "p-full", R"({"cert":"post"})", 405, na},
      {"DELETE", Proto::Http2Tls, "DELETE", P + "p-full", "", 405, na},
      {"small-letter get", Proto::Http11, "get", P + "p-full", "", 405, na},
      {"small-letter put", Proto::Http11, "put", P + "p-full", R"({"cert":"put"})", 405, na},
      {"small-letter patch", Proto::Http11, "patch", P + "p-full", R"({"cert":"patch"})", 405, na},
      {"wrong method with a bad body", Proto::Http11, "DELETE", P + "p-full", "{bad", 405, na},
      {"failures changed nothing and nothing was removed", Proto::Http2Tls, "GET", P + "p-full", "",
       200, nulled},
      {"nested values, query ignored", Proto::Http11, "PATCH", P + "p-full?expand=1",
       R"({"opts":{"b":[2,"<"],"a":1}})", 200, withOpts},
      {"a member is replaced whole", Proto::Http11, "PATCH", P + "p-full", R"({"opts":{"c":3}})",
       200, optsReplaced},
      {"name member replaced by a merge", Proto::Http11Tls, "PATCH", P + "p-full",
       R"({"name":"renamed"})", 200, renamed},
      {"still filed under the path name", Proto::Http2Tls, "GET", P + "p-full", "", 200, renamed},
      {"the other name is not stored", Proto::Http11, "GET", P + "renamed", "", 200,
       fresh("renamed")},
      {"updates still find it", Proto::Http11, "PUT", P + "p-full", R"({"x":1})", 200, renamedMore},
      {"trailing slash is another name", Proto::Http11, "GET", P + "p-full/", "", 200,
       fresh("p-full/")},
      {"no trailing slash: redirected, PATCH", Proto::Http11, "PATCH", kProfiles,
       R"({"cert":"redirected"})", 301, P},
      {"no trailing slash: redirected, GET", Proto::Http2Tls, "GET", kProfiles + "?a=b", "", 301,
       P + "?a=b"},
      {"doubled slash: redirected", Proto::Http11, "PUT", P + "/dbl", R"({"cert":"d"})", 301,
       P + "dbl"},
      {"the redirects reached no handler (empty name)", Proto::Http11, "GET", P, "", 200,
       fresh("")},
      {"the redirects reached no handler (dbl)", Proto::Http11, "GET", P + "dbl", "", 200,
       fresh("dbl")},
      {"empty name stored", Proto::Http11Tls, "PUT", P, R"({"cert":"e"})", 200,
       "{\"cert\":\"e\",\"name\":\"\"}\n"},
      {"empty name read", Proto::Http2Tls, "GET", P + "?x", "", 200,
       "{\"cert\":\"e\",\"name\":\"\"}\n"},
      {"encoded slash", Proto::Http11, "PUT", P + "a%2Fb", R"({"n":1.0,"t":true,"l":[1,"a"]})", 200,
       "{\"l\":[1,\"a\"],\"n\":1,\"name\":\"a/b\",\"t\":true}\n"},
      {"the same name unencoded", Proto::Http2Tls, "GET", P + "a/b", "", 200,
       "{\"l\":[1,\"a\"],\"n\":1,\"name\":\"a/b\",\"t\":true}\n"},
      {"an escaped name", Proto::Http11, "GET", P + "%3Cp%3E", "", 200, fresh("\\u003cp\\u003e")},
      {"a name that is not UTF-8", Proto::Http2Tls, "GET", P + "x%FF", "", 200, fresh("x\\ufffd")},
  };
  runSteps(server(), after);
}

// What a null body does to a name not stored is the server's choice; it must answer and go on.
TEST_F(Resources, NullBodyForANewProfileLeavesTheServerServing) {
  Response r = send(server(), Proto::Http2Tls, "PUT", kProfiles + "/null-new", "null");
  EXPECT_TRUE(r.status == 200 || r.status == 400) << r.status << " " << r.error;
  // Must succeed whichever way the null body was taken. The two members are searched for
  // separately, since the profile may or may not hold others by now.
  Response again = send(server(), Proto::Http11, "PATCH", kProfiles + "/null-new", R"({"k":1})");
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("\"k\":1"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find("\"name\":\"null-new\""), std::string::npos) << again.body;
}

// Each of the 40 writers sets a member of its own, by PUT or PATCH in turn. If two merges read the
// same old profile and both wrote it back, one member would be missing at the end.
TEST_F(Resources, ConcurrentMergesOfOneProfileAllLand) {
  const int kWriters = 40;
  std::vector<Request> reqs(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    reqs[i].method = i % 2 ? "PATCH" : "PUT";
    reqs[i].proto = Proto::Http2Tls;
    reqs[i].url = server().httpsURL(kProfiles + "/busy");
    reqs[i].withToken = true;
    // Numbering from 100 gives every name three digits, so that sorting by text is also sorting by
    // number. With m0 to m39, m10 would come before m2 and the expected text below would need
    // another order.
    reqs[i].body = "{\"m" + std::to_string(100 + i) + "\":" + std::to_string(i) + "}";
  }
  for (const Response& r : performConcurrently(reqs)) EXPECT_EQ(r.status, 200) << r.error;
  std::string expected = "{";
  for (int i = 0; i < kWriters; ++i) {
    expected += "\"m" + std::to_string(100 + i) + "\":" + std::to_string(i) + ",";
  }
  // "name" sorts after all the "m1.." members, so it comes last, and the comma left by the loop is
  // the one it needs.
  expected += "\"name\":\"busy\"}\n";
  expectJsonReply(send(server(), Proto::Http11, "GET", kProfiles + "/busy"), expected);
}

// A read that runs beside merges shows the profile wholly before or wholly after each one.
TEST_F(Resources, ReadsBesideMergesNeverSeeHalfAMerge) {
  // Sets both members to 0 first, so that a GET served before any of the merges also finds "a" and
  // "b", and finds them equal.
  ASSERT_EQ(send(server(), Proto::Http11, "PUT", kProfiles + "/torn", R"({"a":0,"b":0})").status,
            200);
  std::vector<Request> reqs;
  for (int i = 1; i <= 30; ++i) {
    Request w;
    w.method = "PATCH";
    w.proto = Proto::Http2Tls;
    w.url = server().httpsURL(kProfiles + "/torn");
    w.withToken = true;
    w.body = "{\"a\":" + std::to_string(i) + ",\"b\":" + std::to_string(i) + "}";
    reqs.push_back(w);
    // A copy of the write, so the read has the same URL, protocol and token. The pairs make 60
    // requests: 30 writes with a and b both equal to i, and 30 reads.
    Request r = w;
    r.method = "GET";
    r.body.clear();
    reqs.push_back(r);
  }
  // The replies to the PATCHes are matched too, as they show the merged profile in the same form.
  // The two captured numbers are compared below; which number it is depends on timing and is not
  // checked.
  std::regex shape(R"re(^\{"a":(\d+),"b":(\d+),"name":"torn"\}\n$)re");
  for (const Response& r : performConcurrently(reqs)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m, shape)) << r.body;
    // Every write sets a and b to the same number, so a reply such as a = 7, b = 6 could only come
    // from a merge seen halfway.
    EXPECT_EQ(m[1].str(), m[2].str()) << r.body;
  }
}

// ---------------------------------------------------------------------------------------------
// Both ports, one store

TEST_F(Resources, BothPortsServeOneStore) {
  // A certificate installed on the plain port is deleted over HTTP/2, and the other way round.
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    // A fatal check on the install, because the "" read after the delete would otherwise also be
    // what a failed install leaves behind.
    ASSERT_EQ(send(server(), Proto::Http11, "POST", kind.install, R"({"name":"ports/one"})").status,
              200);
    EXPECT_EQ(view_->object(kind.collection, "ports/one"), "{\"name\":\"ports/one\"}");
    expectEmptyReply(send(server(), Proto::Http2Tls, "DELETE", kind.remove + "ports%2Fone"));
    EXPECT_EQ(view_->object(kind.collection, "ports/one"), "");
    ASSERT_EQ(
        send(server(), Proto::Http2Tls, "POST", kind.install, R"({"name":"ports-two"})").status,
        200);
    expectEmptyReply(send(server(), Proto::Http11, "DELETE", kind.remove + "ports-two"));
    EXPECT_EQ(view_->object(kind.collection, "ports-two"), "");
  }
  // An upload begun on one port and continued on the other is one file.
  for (Proto second : {Proto::Http2Tls, Proto::Http11Tls}) {
    SCOPED_TRACE(protoName(second));
    // The name holds the number of the second protocol, so each round begins a new file. With one
    // shared name the second round would append to "first,second".
    std::string name = "split-" + std::to_string(static_cast<int>(second)) + ".pem";
    ASSERT_EQ(send(server(), Proto::Http11, "POST", kUploads + "/" + name, "first,").status, 200);
    ASSERT_EQ(send(server(), second, "POST", kUploads + "/" + name, "second").status, 200);
    EXPECT_EQ(view_->upload(name), "first,second");
  }
  // What a client sees for itself: a profile written on one port and read on the other.
  const std::vector<Step> steps = {
      {"create on 8080", Proto::Http11, "PUT", kProfiles + "/ports", R"({"cert":"a"})", 200,
       "{\"cert\":\"a\",\"name\":\"ports\"}\n"},
      {"merge on 443, HTTP/1.1", Proto::Http11Tls, "PATCH", kProfiles + "/ports", R"({"key":"b"})",
       200, "{\"cert\":\"a\",\"key\":\"b\",\"name\":\"ports\"}\n"},
      {"read on 443, HTTP/2", Proto::Http2Tls, "GET", kProfiles + "/ports", "", 200,
       "{\"cert\":\"a\",\"key\":\"b\",\"name\":\"ports\"}\n"},
      {"read on 8080, HTTP/1.0", Proto::Http10, "GET", kProfiles + "/ports", "", 200,
       "{\"cert\":\"a\",\"key\":\"b\",\"name\":\"ports\"}\n"},
  };
  runSteps(server(), steps);
}

// The last create must get txn-3 after one create on each port. Two separate counters would give a
// lower number there.
TEST(SharedState, TransactionsOpenOnOnePortCommitOnTheOther) {
  Server server(defaultOptions());
  const std::vector<Step> steps = {
      {"create over HTTP/2", Proto::Http2Tls, "POST", kTxn, "", 200, started(1)},
      {"create over plain HTTP", Proto::Http11, "POST", kTxn, "", 200, started(2)},
      {"commit the first over plain HTTP", Proto::Http11, "PATCH", kTxn + "/txn-1",
       R"({"state":"VALIDATING"})", 200, completed("txn-1")},
      {"commit the second over HTTP/1.1 TLS", Proto::Http11Tls, "PATCH", kTxn + "/txn-2",
       R"({"state":"VALIDATING"})", 200, completed("txn-2")},
      {"committed on 8080, gone on 443", Proto::Http2Tls, "PATCH", kTxn + "/txn-1", "", 404,
       "transaction not found\n"},
      {"one counter for both", Proto::Http10, "POST", kTxn, "", 200, started(3)},
  };
  runSteps(server, steps);
}

// ---------------------------------------------------------------------------------------------
// The store's bound: a request that would pass it gets 507 and stores nothing. The appliance
// routes alone show it: what is refused once fits after a delete.

class StoreBound : public ::testing::Test {
 protected:
  // Small enough to be passed by two ordinary requests. The tests mostly use pieces of 6/10 of it,
  // 39321 bytes: one fits, while two make 78642 and do not, with room to spare for whatever else
  // the store counts.
  static constexpr size_t kBound = 65536;
  static Server::Options options() {
    Server::Options o = defaultOptions();
    // Assigned and not added to, so these are all the arguments the server gets. There is no admin
    // listener among them, which is why the tests below judge the store by what it accepts.
    o.args = {"--max-state-bytes", std::to_string(kBound)};
    return o;
  }
  // `size` counts the filler alone; the name and the JSON around it come on top. The reply has its
  // members sorted, with "blob" before "name", so the expected texts are written out in that order
  // and are not this string.
  static std::string blob(const std::string& name, size_t size) {
    return "{\"name\":\"" + name + "\",\"blob\":\"" + std::string(size, 'q') + "\"}";
  }
};

TEST_F(StoreBound, UploadPastTheBoundIs507AndSmallOnesStillFit) {
  // The accepted uploads come to 100 + 39321 + 6553 = 45974 bytes, under the bound of 65536, and
  // each refused one would pass it. If a refused upload had been kept, or counted without being
  // kept, the smaller ones after it would no longer fit.
  Server server(options());
  const std::string reply = "{\"localFilePath\":\"/var/config/rest/downloads/big.pem\"}\n";
  const std::vector<Step> steps = {
      {"one upload past the bound", Proto::Http11, "POST", kUploads + "/big.pem",
       std::string(kBound + 1000, 'u'), 507, "insufficient storage\n"},
      {"a small one still fits", Proto::Http2Tls, "POST", kUploads + "/big.pem",
       std::string(100, 's'), 200, reply},
      {"more than half", Proto::Http11Tls, "POST", kUploads + "/big.pem",
       std::string(kBound * 6 / 10, 'u'), 200, reply},
      {"appending as much again would pass it", Proto::Http2Tls, "POST", kUploads + "/big.pem",
       std::string(kBound * 6 / 10, 'u'), 507, "insufficient storage\n"},
      {"so would another name", Proto::Http11, "POST", kUploads + "/other.pem",
       std::string(kBound * 6 / 10, 'u'), 507, "insufficient storage\n"},
      {"refused uploads stored nothing: a small one fits", Proto::Http11, "PUT",
       kUploads + "/other.pem", std::string(kBound / 10, 's'), 200,
       "{\"localFilePath\":\"/var/config/rest/downloads/other.pem\"}\n"},
      {"other collections share the bound", Proto::Http11, "PUT", kProfiles + "/p",
       blob("p", kBound * 6 / 10), 507, "insufficient storage\n"},
      {"the refused profile was not stored", Proto::Http2Tls, "GET", kProfiles + "/p", "", 200,
       "{\"cert\":\"\",\"chain\":\"\",\"key\":\"\",\"name\":\"p\"}\n"},
      {"the server goes on", Proto::Http11, "POST", kTxn, "", 200, started(1)},
  };
  runSteps(server, steps);
}

// There is no read route for crypto objects: what a delete frees shows in the next install.
TEST_F(StoreBound, DeleteFreesWhatItRemoves) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const Kind& twin = &kind == &kKinds[0] ? kKinds[1] : kKinds[0];
    // A new server for each kind, so that the second round starts with an empty store and not with
    // what the first left in it.
    Server server(options());
    // 39321 bytes: one object of this size fits and two do not. The result of a single install
    // thus tells whether the first object is still there.
    const size_t big = kBound * 6 / 10;
    const std::string full = "insufficient storage\n";
    // The "still full" steps are the probe: the same install is tried after each delete that must
    // free nothing, and a 200 there would show that something was removed. Once a/b is gone the
    // install succeeds. Sending "next" again at the same size must also succeed, which it could
    // not if the old copy were still counted beside the new one.
    const std::vector<Step> steps = {
        {"fill more than half", Proto::Http11, "POST", kind.install, blob("a/b", big), 200,
         "{\"blob\":\"" + std::string(big, 'q') + "\",\"name\":\"a/b\"}\n"},
        {"a second one does not fit", Proto::Http11, "POST", kind.install, blob("next", big), 507,
         full},
        {"delete without a token",
         Proto::Http2Tls,
         "DELETE",
         kind.remove + "a%2Fb",
         "",
         401,
         "unauthorized\n",
         {},
         false},
        {"still full", Proto::Http11, "POST", kind.install, blob("next", big), 507, full},
        {"POST below the delete route", Proto::Http11, "POST", kind.remove + "a%2Fb", "", 405,
         "method not allowed\n"},
        {"still full", Proto::Http11, "POST", kind.install, blob("next", big), 507, full},
        {"delete the twin kind's a/b", Proto::Http11, "DELETE", twin.remove + "a%2Fb", "", 200, ""},
        {"still full", Proto::Http11, "POST", kind.install, blob("next", big), 507, full},
        {"delete another name", Proto::Http11, "DELETE", kind.remove + "a", "", 200, ""},
        {"still full", Proto::Http11, "POST", kind.install, blob("next", big), 507, full},
        {"delete a/b over HTTP/2", Proto::Http2Tls, "DELETE", kind.remove + "a%2Fb", "", 200, ""},
        {"now it fits, over plain HTTP", Proto::Http11, "POST", kind.install, blob("next", big),
         200, "{\"blob\":\"" + std::string(big, 'q') + "\",\"name\":\"next\"}\n"},
        {"reinstall replaces rather than adds", Proto::Http11Tls, "POST", kind.install,
         blob("next", big), 200,
         "{\"blob\":\"" + std::string(big, 'q') + "\",\"name\":\"next\"}\n"},
        {"a third does not fit", Proto::Http11, "POST", kind.install, blob("third", big), 507,
         full},
        {"nor does an upload", Proto::Http11, "POST", kUploads + "/u", std::string(big, 'u'), 507,
         full},
        {"replace with a small object", Proto::Http2Tls, "POST", kind.install, R"({"name":"next"})",
         200, "{\"name\":\"next\"}\n"},
        {"now the third fits", Proto::Http11, "POST", kind.install, blob("third", big), 200,
         "{\"blob\":\"" + std::string(big, 'q') + "\",\"name\":\"third\"}\n"},
    };
    runSteps(server, steps);
  }
}

// ---------------------------------------------------------------------------------------------
// "Expect: 100-continue" on a 2 MiB upload: the interim reply comes before the body is sent.

TEST_F(Resources, ContinueBeforeTheBodyOverHttp11) {
  const std::string body(2 << 20, 'c');
  // A raw connection lets the test decide when the body leaves, so that nothing but the headers is
  // on the wire while it waits for the interim reply.
  RawConnection conn(server().httpPort());
  ASSERT_TRUE(conn.connected());
  // Ends with the blank line that closes the headers and sends no byte of the body. A server that
  // waited for the body before answering would leave the next read with nothing.
  ASSERT_TRUE(conn.send("POST " + kUploads + "/continue.pem HTTP/1.1\r\nHost: a\r\n" +
                        kTokenHeader + "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(conn.readUntil("\r\n\r\n", 10), "HTTP/1.1 100 Continue\r\n\r\n");
  // Removes the interim reply from what has been read so far. The later check that the text starts
  // with the 200 line depends on it.
  conn.take();
  ASSERT_TRUE(conn.send(body));
  const std::string json = "{\"localFilePath\":\"/var/config/rest/downloads/continue.pem\"}\n";
  // The JSON text is the end of the reply, so waiting for it collects the status line, the headers
  // and the body in one string.
  std::string reply = conn.readUntil(json, 10);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\nContent-Length: " + std::to_string(json.size()) + "\r\n"),
            std::string::npos)
      << reply;
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), json);
  std::optional<std::string> stored = view_->upload("continue.pem");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == body) << stored->size();
}

// libcurl sends the header but would not wait for the interim reply on HTTP/2, so the body
// is held back here (the read callback pauses) until the "100" has arrived: a server that never
// sends it makes the transfer time out.
struct ContinueProbe {
  // Shared by the read and header callbacks, which libcurl calls from within curl_easy_perform on
  // the test's own thread, so no lock is needed. The struct must outlive the transfer. The handle
  // is kept here because the header callback needs it to resume the upload.
  CURL* easy = nullptr;
  std::string body;
  // How much of the body has been handed to libcurl. At the end it must equal the body's size,
  // which shows that the upload went out in full.
  size_t offset = 0;
  bool sawContinue = false;
  // In the order of arrival, interim reply included, so the first entry tells whether the "100"
  // came before the final status.
  std::vector<std::string> statusLines;
};

size_t probeRead(char* buf, size_t size, size_t n, void* user) {
  auto* p = static_cast<ContinueProbe*>(user);
  // Pausing keeps the transfer open without sending a byte. Returning 0 instead would tell libcurl
  // that the body has ended.
  if (!p->sawContinue) return CURL_READFUNC_PAUSE;
  // The smaller of the room offered and what is left: with 100 bytes left and room for 16384, 100
  // are copied. At the end this is 0, which libcurl takes as the end of the body.
  size_t want = std::min(size * n, p->body.size() - p->offset);
  memcpy(buf, p->body.data() + p->offset, want);
  p->offset += want;
  return want;
}

size_t probeHeader(char* data, size_t size, size_t n, void* user) {
  auto* p = static_cast<ContinueProbe*>(user);
  // libcurl passes each header line with a length and no closing NUL, so the string is built from
  // the length.
  std::string line(data, size * n);
  // Status lines come through the same callback as headers, once for the interim reply and once
  // for the final one. The prefix picks them out.
  if (line.rfind("HTTP/", 0) == 0) {
    p->statusLines.push_back(line.substr(0, line.find_first_of("\r\n")));
    if (line.rfind("HTTP/2 100", 0) == 0) {
      // Set before the transfer is resumed, because the read callback looks at this flag. If it
      // ran while the flag was still false, it would pause the upload again, and nothing later
      // would resume it.
      p->sawContinue = true;
      curl_easy_pause(p->easy, CURLPAUSE_CONT);
    }
  }
  // libcurl takes any other count as a failure and aborts the transfer.
  return size * n;
}

// Here `user` is the reply string itself and not the probe, in step with what CURLOPT_WRITEDATA is
// given below. The body may come in several pieces, so each is appended.
size_t probeBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

TEST_F(Resources, ContinueBeforeTheBodyOverHttp2) {
  ContinueProbe probe;
  probe.body.assign(2 << 20, 'h');
  probe.easy = curl_easy_init();
  CURL* c = probe.easy;
  std::string url = server().httpsURL(kUploads + "/continue-h2.pem");
  std::string replyBody;
  curl_slist* hs = nullptr;
  hs = curl_slist_append(hs, kTokenHeader.c_str());
  hs = curl_slist_append(hs, "Expect: 100-continue");
  // A header name with nothing after the colon tells libcurl to leave that header out; for a POST
  // it would otherwise add a form Content-Type of its own.
  hs = curl_slist_append(hs, "Content-Type:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Asks for HTTP/2 during the TLS handshake but accepts HTTP/1.1 if the server does not agree, so
  // the version really used is checked after the transfer.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // With these two options off, the transfer does not depend on who signed the server's
  // certificate or which host it names.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Limits the whole transfer to 30 seconds, pauses included. Without it, a server that sends no
  // "100" would leave the upload paused for ever and the test hanging.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // 60 seconds is longer than the whole transfer may take, so libcurl's own limit on waiting for
  // the "100" cannot run out first and start the body.
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 60000L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The option reads a curl_off_t from a variable argument list, where nothing converts the type,
  // so the cast is needed.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(probe.body.size()));
  curl_easy_setopt(c, CURLOPT_READFUNCTION, probeRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &probe);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, probeHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &probe);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, probeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &replyBody);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  CURLcode rc = curl_easy_perform(c);
  // Both must be of type long, because curl_easy_getinfo writes a long through the pointer it is
  // given.
  long status = 0, version = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  // The list had to stay alive during the transfer, as libcurl keeps just a pointer to it. It and
  // the handle are freed before the first assertion, so a fatal one that returns early leaks
  // neither; the status and version were read while the handle still existed.
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);

  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  // Fails if the connection fell back to HTTP/1.1, in which case the rest would not be a test of
  // HTTP/2.
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
  EXPECT_TRUE(probe.sawContinue);
  // Fatal, since front() below must not be called on an empty list, which is what a failed
  // connection leaves.
  ASSERT_FALSE(probe.statusLines.empty());
  EXPECT_EQ(probe.statusLines.front().rfind("HTTP/2 100", 0), 0u) << probe.statusLines.front();
  EXPECT_EQ(probe.offset, probe.body.size());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(replyBody, "{\"localFilePath\":\"/var/config/rest/downloads/continue-h2.pem\"}\n");
  std::optional<std::string> stored = view_->upload("continue-h2.pem");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == probe.body) << stored->size();
}

}  // namespace
}  // namespace e2e
