// The JSON reader of request bodies.
//
// Reads the first JSON value of a body and nothing after it. Pure functions over bytes: any
// thread, no shared state. They never throw on bad input (only std::bad_alloc when memory runs
// out) and never recurse on the C stack, whatever the nesting.
//
// Rules, which every caller relies on:
// - Leading space, tab, CR and LF are skipped. Only the first value is read: an object or array
//   ends at its closing bracket; a top-level string, number or literal ends at the byte after it
//   or at the end of the body. Whatever follows is never looked at.
// - A body with nothing but whitespace (or nothing) fails with "EOF"; a body that ends inside
//   the value fails with "unexpected EOF".
// - A byte that cannot continue the value fails with "invalid character 'c' <where>", for
//   example "invalid character 'x' looking for beginning of value"; nesting deeper than 10000
//   fails at the bracket that opens level 10001 ("invalid character '[' exceeded max depth").
// - Strings: escapes are resolved; a byte that is not part of valid UTF-8, and an escaped lone
//   surrogate, each become U+FFFD; a control character below U+0020 is a syntax failure.
// - Numbers follow the JSON grammar and become the nearest double; one too large for a double
//   fails with "cannot decode number <text> into a double", but only once the whole value has
//   been scanned: a syntax failure anywhere in it is reported instead.
// - In an object, a later member of the same name replaces the earlier one.
// - `streamError` is empty when the body ended normally. Otherwise the body stream failed after
//   the given bytes, and wherever the reader needs a byte beyond them (where it would say "EOF"
//   or "unexpected EOF", or to end a top-level string, number or literal) it fails with
//   `streamError` instead.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace tarnwick::json {

// The outcome of reading a request body as an object.
struct ReadResult {
  enum class Kind {
    Object,    // the first value was an object, now in `object`
    NoObject,  // the first value was the literal null
    Failure,   // `error` says why
  };
  Kind kind = Kind::Failure;
  Object object;
  std::string error;
};

// Reads the first JSON value of `body` under the rules above and expects an object. The literal
// null gives NoObject; any other kind of value is a failure naming the kind found ("cannot
// decode array into an object"; also string, number and bool).
ReadResult readObject(std::string_view body, std::string_view streamError = {});

// Reads the first JSON value of `body`, of any kind, under the same rules. On success stores it
// in *out and returns true; on failure sets *error, leaves *out unchanged and returns false.
bool readValue(std::string_view body, Value* out, std::string* error,
               std::string_view streamError = {});

}  // namespace tarnwick::json
