// The request and reply that the HTTP layer hands to a route handler.
//
// Both are plain values owned by the connection that serves one request, and touched only on
// its thread: a handler may read the request and fill the reply without any locking. The HTTP layer
// turns a filled Reply into wire bytes (HTTP/1.x or HTTP/2) after the handler returns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

// Header fields in arrival order. Names compare without regard to ASCII case; a lookup
// returns the first value, as the appliance's clients expect of repeated headers.
class Headers {
 public:
  // The first value of `name`, or nullptr when absent.
  const std::string* find(std::string_view name) const;
  // The first value of `name`, or the empty string when absent.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Replaces every field of `name` with one field holding `value`.
  void set(std::string_view name, std::string_view value);
  // Appends a field, keeping earlier ones of the same name.
  void add(std::string_view name, std::string_view value);
  // Removes every field of `name`.
  void erase(std::string_view name);

  void reserve(std::size_t n) { fields_.reserve(n); }
  std::size_t capacity() const { return fields_.capacity(); }
  void shrink() { std::vector<std::pair<std::string, std::string>>().swap(fields_); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  void clear() { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b);

// A request as received. The body has been read whole before the handler runs.
struct Request {
  std::string method;       // exactly as sent, case preserved
  std::string target;       // request-target as sent (":path" for HTTP/2)
  std::string path;         // the path part of the target, still percent-encoded
  std::string decodedPath;  // `path` percent-decoded
  std::string query;        // raw query after '?', without the '?'
  bool hasQuery = false;    // true when the target carried a '?'
  Headers headers;
  std::string body;        // the bytes that arrived
  std::string bodyError;   // empty when the body ended normally; else why it did not
  int version = 11;        // 10, 11 or 20
  std::string remoteAddr;  // "ip:port" of the peer, for logs

  // Empties every part for the next request on the connection, keeping the storage.
  void clear();
  // Gives back storage grown beyond what a usual request needs, so that an idle connection
  // holds little.
  void shrink();
};

// The reply a handler writes. The status is sent before the first body byte, exactly once:
// writeHeader() after the first write() or writeHeader() is ignored, and the first write()
// without a status implies 200, as a real HTTP server library does.
class Reply {
 public:
  Headers& header() { return headers_; }
  const Headers& header() const { return headers_; }

  void writeHeader(int status) {
    if (status_ == 0) status_ = status;
  }
  void write(std::string_view bytes) {
    writeHeader(200);
    body_.append(bytes);
    plainText_ = false;
  }
  void write(const char* bytes) { write(std::string_view(bytes)); }
  // The same, taking over `bytes` when nothing was written yet.
  void write(std::string&& bytes) {
    writeHeader(200);
    if (body_.empty()) {
      body_ = std::move(bytes);
    } else {
      body_.append(bytes);
    }
    plainText_ = false;
  }

  // Said by a writer whose whole body is known to be what content sniffing labels
  // "text/plain; charset=utf-8" (text with no control byte, beginning with no other type's
  // signature), so that the layer sends that label without looking at the body. Any later
  // write takes it back.
  void markPlainText() { plainText_ = true; }
  bool markedPlainText() const { return plainText_; }

  // 200 when the handler wrote nothing at all.
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  std::string& mutableBody() { return body_; }

  // Set by the layer's own replies that must end an HTTP/1.x connection.
  bool closeConnection = false;

  // Pairs a handler leaves for whoever hears of the request (ServerOptions::onServed): the
  // layer never sends them, never looks into them, and hands them over as they are. Empty
  // unless a handler added one, and an empty list holds no storage, so a reply that carries
  // none costs nothing for them.
  using Annotation = std::pair<std::string, std::string>;
  void annotate(std::string first, std::string second) {
    annotations_.emplace_back(std::move(first), std::move(second));
  }
  const std::vector<Annotation>& annotations() const { return annotations_; }

 private:
  Headers headers_;
  int status_ = 0;
  bool plainText_ = false;
  std::string body_;
  std::vector<Annotation> annotations_;
};

using Handler = std::function<void(Reply&, const Request&)>;

// The two forms of a plain-text error on the wire. Line is what handlers, hooks and the
// not-found reply send. Bare is what the layer sends for bytes that never made a request (a
// target or a message it cannot parse, a header section past the bound): the form clients of
// the appliance see for those, with no line feed and no nosniff field.
enum class ErrorForm { Line, Bare };

// The one writer of plain-text errors in the HTTP layer: any Content-Length dropped,
// "Content-Type: text/plain; charset=utf-8", for Line also "X-Content-Type-Options: nosniff",
// the status, then `text` (for Line with a line feed after it) in one write.
void writePlainError(Reply& reply, int status, std::string_view text,
                     ErrorForm form = ErrorForm::Line);

}  // namespace tarnwick::http
