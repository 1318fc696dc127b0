/*
 * Keeps header fields in a flat list searched from the front, recycles a request's storage, and
 * fills plain-text error replies. Lookup and removal both match names through equalsIgnoreCase, so
 * they agree on what counts as the same field. Emptying a request and giving back its storage are
 * separate steps.
 */
#include "http/message.h"

#include <algorithm>

namespace tarnwick::http {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Adds 32, so 'G' (71) becomes 'g' (103); bytes outside A to Z must match exactly.
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (equalsIgnoreCase(f.first, name)) return &f.second;
  }
  return nullptr;
}

std::string_view Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view();
}

// The new field goes to the end of the list, not to the old one's place.
void Headers::set(std::string_view name, std::string_view value) {
  erase(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalsIgnoreCase(f.first, name); }),
                fields_.end());
}

void Request::clear() {
  method.clear();
  target.clear();
  path.clear();
  decodedPath.clear();
  query.clear();
  hasQuery = false;
  headers.clear();
  body.clear();
  bodyError.clear();
  version = 11;
  remoteAddr.clear();
}

void Request::shrink() {
  constexpr std::size_t kKeepBody = 4096;
  constexpr std::size_t kKeepFields = 32;
  // The swap discards the contents too, so the request must be finished with. A capacity of 4096
  // stays; 4097 goes.
  if (body.capacity() > kKeepBody) std::string().swap(body);
  if (headers.capacity() > kKeepFields) headers.shrink();
  for (std::string* s : {&target, &path, &decodedPath, &query}) {
    if (s->capacity() > kKeepBody) std::string().swap(*s);
  }
}

void writePlainError(Reply& reply, int status, std::string_view text, ErrorForm form) {
  reply.header().erase("Content-Length");
  reply.header().set("Content-Type", "text/plain; charset=utf-8");
  // Must come before write(), which would otherwise settle the status as 200.
  reply.writeHeader(status);
  if (form == ErrorForm::Bare) {
    reply.write(text);
    return;
  }
  reply.header().set("X-Content-Type-Options", "nosniff");
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  reply.write(line);
}

}  // namespace tarnwick::http
