// The JSON writer of replies.
//
// Compact text: no whitespace between tokens and no line feed at the end. Object members in
// ascending order of their names as unsigned bytes ("B" < "a", "key" < "keys"). Strings escape
// quotation mark, backslash, \b \f \n \r \t, the other characters below U+0020 as \u00xx
// (lowercase hex), "<" ">" "&" as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028 \u2029,
// and each byte that is not part of valid UTF-8 as \ufffd; all else is written as it is.
// Doubles take the shortest form that reads back as the same double: plain notation for 0 and
// for magnitudes from 1e-6 up to but excluding 1e21 (1, 0.5, 100000000000000000000, -0),
// otherwise "e", the sign and the exponent without leading zeros (1e+21, 1e-7, 1.5e-7). An
// infinity or NaN, which the reader never produces, is written as null. Integers in plain
// decimal; true, false and null as those words.
//
// Pure functions: any thread, and no recursion on the C stack whatever the nesting.
#pragma once

#include <string>

#include "json/value.h"

namespace tarnwick::json {

// Appends the JSON text of `v` to `out`.
void appendJSON(std::string& out, const Value& v);
// The same for an object, without wrapping (and so copying) it in a Value.
void appendJSON(std::string& out, const Object& o);

// The JSON text of `v`.
std::string toJSON(const Value& v);
std::string toJSON(const Object& o);

}  // namespace tarnwick::json
