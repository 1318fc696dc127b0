// A JSON value in memory: null, bool, double, int64 or uint64 (each written as an integer),
// string, array or object. The reader never makes a uint64; the store's own counters, which may
// pass the int64 range, are written with it.
//
// A Value owns everything below it. Values are plain data: no locking, any thread may use a
// Value that no other thread is changing. Copying, comparing, destroying and measuring a Value
// never recurse on the C stack, so a value nested as deep as the reader allows (10000 levels) is
// safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::json {

class Value;
using Array = std::vector<Value>;
// std::string compares as unsigned bytes, so iteration order is the writer's sorted order.
using Object = std::map<std::string, Value>;

class Value {
 public:
  enum class Kind : unsigned char { Null, Bool, Number, Integer, String, Array, Object, Unsigned };

  Value() noexcept : kind_(Kind::Null) {}
  Value(std::nullptr_t) noexcept : kind_(Kind::Null) {}
  Value(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  Value(double d) noexcept : kind_(Kind::Number) { u_.d = d; }
  Value(std::int64_t i) noexcept : kind_(Kind::Integer) { u_.i = i; }
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  Value(std::uint64_t u) noexcept : kind_(Kind::Unsigned) { u_.u = u; }
  Value(std::string s) noexcept : kind_(Kind::String) { new (&u_.s) std::string(std::move(s)); }
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(const char* s) : Value(std::string(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept : kind_(other.kind_) {
    moveUnionFrom(other);
    other.kind_ = Kind::Null;
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { reset(); }

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isInteger() const { return kind_ == Kind::Integer; }
  bool isUnsigned() const { return kind_ == Kind::Unsigned; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  // Each returns nullptr when the value is of another kind. The pointers stay valid until the
  // value is assigned to or destroyed.
  const bool* asBool() const { return kind_ == Kind::Bool ? &u_.b : nullptr; }
  const double* asNumber() const { return kind_ == Kind::Number ? &u_.d : nullptr; }
  const std::int64_t* asInteger() const { return kind_ == Kind::Integer ? &u_.i : nullptr; }
  const std::uint64_t* asUnsigned() const { return kind_ == Kind::Unsigned ? &u_.u : nullptr; }
  const std::string* asString() const { return kind_ == Kind::String ? &u_.s : nullptr; }
  std::string* asString() { return kind_ == Kind::String ? &u_.s : nullptr; }
  const Array* asArray() const { return kind_ == Kind::Array ? u_.a : nullptr; }
  Array* asArray() { return kind_ == Kind::Array ? u_.a : nullptr; }
  const Object* asObject() const { return kind_ == Kind::Object ? u_.o : nullptr; }
  Object* asObject() { return kind_ == Kind::Object ? u_.o : nullptr; }

  // Deep equality. Kinds must match: the Number 1.0 is not the Integer 1, nor the Integer 1 the
  // Unsigned 1. Numbers compare as
  // doubles (so 0.0 == -0.0).
  bool operator==(const Value& other) const;
  bool operator!=(const Value& other) const { return !(*this == other); }

  // Makes this value null, releasing what it held.
  void reset() noexcept;

 private:
  // Arrays and objects live on the heap so that a Value stays small and so that the pointer to
  // a container under construction stays valid while its parent grows.
  union Storage {
    Storage() {}
    ~Storage() {}
    bool b;
    double d;
    std::int64_t i;
    std::uint64_t u;
    std::string s;
    Array* a;
    Object* o;
  };

  void moveUnionFrom(Value& other) noexcept;
  void copyScalarOrShallow(const Value& other);
  static void destroyContainers(Value& root) noexcept;

  friend std::size_t approxSize(const Value&);

  Kind kind_;
  Storage u_;
};

// Rough number of bytes a value holds in memory (the value itself, its strings, members and
// elements, and allocator bookkeeping), for bounding memory use. A function of the contents
// alone: equal values measure the same however they were built (spare capacity is not counted).
std::size_t approxSize(const Value& v);
// The same for an object, without wrapping (and so copying) it in a Value.
std::size_t approxSize(const Object& o);
// What the member `name`: `v` adds to approxSize of an object that holds it: a change of some
// members is counted from theirs alone, and comes to what measuring the whole object gives.
std::size_t memberSize(const std::string& name, const Value& v);

}  // namespace tarnwick::json
