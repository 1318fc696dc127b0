// Fuzzes the JSON reader and writer with arbitrary request bodies.
//
// Besides "no crash, no hang, bounded memory", it holds the pair to the promises their headers
// make:
// - whatever readValue accepts is written, read back to an equal value, and written again to
//   the same text (the writer's output is canonical, so a second trip changes nothing);
// - readObject agrees with readValue: an object when the first value is one, NoObject for
//   null, the kind named for anything else, and the same syntax failure when there is one;
// - a stream failure only ever replaces the end of the body: a body read whole under one is
//   read the same without it, and where the reader would run out of bytes it reports the
//   stream's failure instead.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

using namespace tarnwick;

namespace {

constexpr std::string_view kStreamError = "read tcp: connection reset by peer";

[[noreturn]] void fail(std::string_view what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "json_fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!a.empty()) std::fprintf(stderr, "  first:  %.*s\n", static_cast<int>(a.size()), a.data());
  if (!b.empty()) std::fprintf(stderr, "  second: %.*s\n", static_cast<int>(b.size()), b.data());
  std::abort();
}

const char* kindName(json::Value::Kind k) {
  switch (k) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "bool";
    case json::Value::Kind::Number:
    case json::Value::Kind::Integer:
    case json::Value::Kind::Unsigned:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
  }
  return "?";
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void checkRoundTrip(const json::Value& v) {
  const std::string text = json::toJSON(v);
  json::Value again;
  std::string error;
  if (!json::readValue(text, &again, &error)) fail("written text does not read back", text, error);
  if (!(again == v)) fail("written text reads back to another value", text, json::toJSON(again));
  const std::string text2 = json::toJSON(again);
  if (text2 != text) fail("writing is not canonical", text, text2);
  // The writer never leaves room for a body to continue its value.
  json::ReadResult r = json::readObject(text);
  if (v.isObject() && (r.kind != json::ReadResult::Kind::Object || json::Value(r.object) != v)) {
    fail("written object does not read back through readObject", text, r.error);
  }
}

void checkReadObject(std::string_view body, bool ok, const json::Value& v,
                     const std::string& valueError, std::string_view streamError) {
  json::ReadResult r = json::readObject(body, streamError);
  if (ok) {
    if (v.isObject()) {
      if (r.kind != json::ReadResult::Kind::Object) fail("readObject misses an object", r.error);
      if (json::Value(r.object) != v) fail("readObject reads another object");
      return;
    }
    if (v.isNull()) {
      if (r.kind != json::ReadResult::Kind::NoObject) fail("readObject misses null", r.error);
      return;
    }
    const std::string want = std::string("cannot decode ") + kindName(v.kind()) + " into an object";
    if (r.kind != json::ReadResult::Kind::Failure || r.error != want) {
      fail("readObject names the wrong kind", want, r.error);
    }
    return;
  }
  if (r.kind != json::ReadResult::Kind::Failure) fail("readObject accepts what readValue refuses");
  // A number out of range is only found while building, and readObject builds nothing but an
  // object; for any other value it may name the kind instead.
  if (r.error != valueError &&
      !(startsWith(valueError, "cannot decode number ") && startsWith(r.error, "cannot decode ") &&
        r.error.ends_with(" into an object"))) {
    fail("readObject and readValue disagree on the failure", valueError, r.error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  json::Value v;
  std::string error;
  const bool ok = json::readValue(body, &v, &error);
  if (ok) {
    checkRoundTrip(v);
  } else {
    if (error.empty()) fail("failure without a reason");
    if (!v.isNull()) fail("failed read changed *out");
  }
  checkReadObject(body, ok, v, error, {});

  // The same body cut short by a failing stream.
  json::Value vs;
  std::string errorS;
  const bool okS = json::readValue(body, &vs, &errorS, kStreamError);
  if (okS) {
    if (!ok) fail("a stream failure makes a bad body good", error);
    if (!(vs == v)) fail("a stream failure changes the value", json::toJSON(v), json::toJSON(vs));
  } else if (ok || error == "EOF" || error == "unexpected EOF") {
    // The bytes alone were read whole only if the reader needed none past them, or it ran out.
    if (errorS != kStreamError) fail("stream failure not reported where the bytes ran out", errorS);
  } else if (errorS != error &&
             !(errorS == kStreamError && startsWith(error, "cannot decode number "))) {
    // A syntax failure lies within the bytes; only a number's range, checked once its end is
    // seen, may yield to the stream failure.
    fail("a stream failure changes the syntax failure", error, errorS);
  }
  checkReadObject(body, okS, vs, errorS, kStreamError);
  return 0;
}
