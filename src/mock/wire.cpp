#include "mock/wire.h"

#include "json/writer.h"

namespace tarnwick {

json::ReadResult readJSONBody(const http::Request& request) {
  return json::readObject(request.body, request.bodyError);
}

std::string jsonReplyText(const json::Object& value) {
  std::string text;
  text.reserve(256);
  json::appendJSON(text, value);
  text.push_back('\n');
  return text;
}

void writeJSONText(http::Reply& reply, std::string text) {
  reply.writeHeader(200);
  reply.write(std::move(text));
  // The writer escapes every control byte and the text begins with '{', which starts no
  // other type's signature: sniffing could only say plain text.
  reply.markPlainText();
}

void writeJSONReply(http::Reply& reply, const json::Object& value) {
  // The status goes out first; the text is then built whole and written at once, so a
  // reply body is never left half written.
  writeJSONText(reply, jsonReplyText(value));
}

void writeErrorReply(http::Reply& reply, int status, std::string_view text) {
  http::writePlainError(reply, status, text);
}

std::string_view pathRemainder(std::string_view decodedPath, std::string_view prefix) {
  if (decodedPath.substr(0, prefix.size()) == prefix) return decodedPath.substr(prefix.size());
  return decodedPath;
}

std::string pathName(std::string_view name) {
  static const char digits[] = "0123456789ABCDEF";
  const bool dots = name == "." || name == "..";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~' || (c == '.' && !dots);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace tarnwick
