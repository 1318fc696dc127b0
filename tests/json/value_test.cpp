/*
 * Exercises the JSON Value type from the outside: how it reports its kind, compares, copies, moves
 * and measures itself. Values are built with nested Array and Object initializers, then read or
 * changed through the as... accessors, whose pointers refer to storage inside the Value. The deep
 * nesting test builds its input with inArray and inObject and runs on a small pthread stack
 * supplied by runOnThread. The size tests hold approxSize and memberSize to each other, so that a
 * running total kept by adding and subtracting member sizes agrees with a full measurement.
 */
#include "json/value.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <utility>

namespace tarnwick::json {
namespace {

TEST(Value, KindsAndAccessors) {
  struct Case {
    const char* name;
    Value value;
    Value::Kind kind;
  };
  // The int64 row holds 2^40, which needs more than 32 bits, and the uint64 row holds 2^64 - 1,
  // which no signed 64-bit integer can represent.
  const Case cases[] = {
      {"default", Value(), Value::Kind::Null},
      {"nullptr", Value(nullptr), Value::Kind::Null},
      {"bool", Value(true), Value::Kind::Bool},
      {"double", Value(1.5), Value::Kind::Number},
      {"int", Value(3), Value::Kind::Integer},
      {"int64", Value(std::int64_t{1} << 40), Value::Kind::Integer},
      {"uint64", Value(~std::uint64_t{0}), Value::Kind::Unsigned},
      {"literal", Value("s"), Value::Kind::String},
      {"std::string", Value(std::string("s")), Value::Kind::String},
      {"array", Value(Array{1.0}), Value::Kind::Array},
      {"object", Value(Object{{"a", 1.0}}), Value::Kind::Object},
  };
  // Every accessor is tried on every row, so a pointer must be non-null for the matching kind and
  // null for the others. For the two Null rows all seven must be null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.value.kind() == c.kind);
    EXPECT_EQ(c.value.isNull(), c.kind == Value::Kind::Null);
    EXPECT_EQ(c.value.asBool() != nullptr, c.kind == Value::Kind::Bool);
    EXPECT_EQ(c.value.asNumber() != nullptr, c.kind == Value::Kind::Number);
    EXPECT_EQ(c.value.asInteger() != nullptr, c.kind == Value::Kind::Integer);
    EXPECT_EQ(c.value.asUnsigned() != nullptr, c.kind == Value::Kind::Unsigned);
    EXPECT_EQ(c.value.asString() != nullptr, c.kind == Value::Kind::String);
    EXPECT_EQ(c.value.asArray() != nullptr, c.kind == Value::Kind::Array);
    EXPECT_EQ(c.value.asObject() != nullptr, c.kind == Value::Kind::Object);
  }
  // The accessor gives mutable access to the held object, so a write through the pointer has to
  // show up in the Value itself.
  Value o(Object{{"a", "x"}});
  (*o.asObject())["b"] = Value(2.0);
  EXPECT_EQ(o, Value(Object{{"a", "x"}, {"b", 2.0}}));
}

TEST(Value, Equality) {
  EXPECT_EQ(Value(1.0), Value(1.0));
  EXPECT_NE(Value(1.0), Value(1)) << "a Number is not an Integer";
  EXPECT_NE(Value(1), Value(std::uint64_t{1})) << "an Integer is not an Unsigned";
  EXPECT_EQ(Value(~std::uint64_t{0}), Value(~std::uint64_t{0}));
  // Numbers compare by value, not by bit pattern: the two zeros differ in their sign bit.
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value("a"), Value("b"));
  EXPECT_NE(Value(Array{1.0}), Value(Array{1.0, 2.0}));
  EXPECT_NE(Value(Object{{"a", 1.0}}), Value(Object{{"b", 1.0}}));
  // The two sides differ only in a bool three containers down, so a comparison that stopped at
  // keys or lengths would call them equal.
  EXPECT_NE(Value(Object{{"a", Array{Object{{"x", true}}}}}),
            Value(Object{{"a", Array{Object{{"x", false}}}}}));
  EXPECT_EQ(Value(Object{{"a", Array{Object{{"x", true}}}}}),
            Value(Object{{"a", Array{Object{{"x", true}}}}}));
  EXPECT_NE(Value(), Value(false));
}

TEST(Value, CopyAndMove) {
  const Value original(Object{{"list", Array{1.0, "two", Object{{"three", 3}}}}, {"s", "str"}});
  Value copy(original);
  EXPECT_EQ(copy, original);
  (*copy.asObject())["s"] = Value("changed");
  EXPECT_NE(copy, original) << "a copy shares nothing";
  EXPECT_EQ(*original.asObject()->at("s").asString(), "str");

  Value moved(std::move(copy));
  EXPECT_TRUE(copy.isNull());  // NOLINT: a moved-from Value is null
  EXPECT_EQ(*moved.asObject()->at("s").asString(), "changed");

  Value assigned;
  assigned = original;
  EXPECT_EQ(assigned, original);
  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(assigned, original);
  assigned = std::move(assigned);
  EXPECT_EQ(assigned, original);
}

// Regression: assigning a value from inside itself must not read what the assignment freed.
TEST(Value, AssignFromOwnChild) {
  Value v(Array{Object{{"a", Array{1.0}}}, 2.0});
  // The source is element 0 of the array that v owns. Its contents have to be taken out before
  // that array is destroyed.
  v = std::move((*v.asArray())[0]);
  EXPECT_EQ(v, Value(Object{{"a", Array{1.0}}}));
  // Same hazard with copy assignment: at() yields an lvalue inside v's own object, so the copy
  // must be complete before the object goes away.
  v = v.asObject()->at("a");
  EXPECT_EQ(v, Value(Array{1.0}));
}

// Wraps without copying (an initializer list would copy the whole of `inner`).
Value inArray(Value inner, Value sibling) {
  Array a;
  a.push_back(std::move(inner));
  a.push_back(std::move(sibling));
  return Value(std::move(a));
}

// Moving at each step keeps the cost of a level constant; copying inner each time would make
// building 100000 levels quadratic.
Value inObject(Value inner) {
  Object o;
  o.emplace("k", std::move(inner));
  return Value(std::move(o));
}

// Runs fn to completion on a new thread with the given stack size. The ASSERT macros return from
// this function only, so after a failed setup the caller carries on without fn having run.
void runOnThread(std::size_t stackSize, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackSize), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create takes; fn
  // travels as the void* argument.
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining before returning keeps fn, and the caller's locals it captures by reference, alive
  // while the thread uses them, and makes its writes visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Regression: copying, comparing, measuring and destroying a deeply nested value must not
// recurse; on a 256 KiB stack recursion over 100000 levels would overflow it.
TEST(Value, DeepValuesNeedNoStack) {
  // These start at values that fail the checks below, so a thread that never ran cannot pass the
  // test.
  bool equal = false, differ = false;
  std::size_t size = 0;
  // The values live inside the lambda, so their destructors run on the small stack too.
  runOnThread(256 * 1024, [&] {
    Value v(Array{});
    // Even steps wrap in an object and odd ones in an array: after i = 0 and i = 1, v is [{"k":
    // []}, "x"].
    for (int i = 0; i < 100000; ++i) {
      v = i % 2 ? inArray(std::move(v), Value("x")) : inObject(std::move(v));
    }
    Value copy(v);
    equal = copy == v;
    Value other(v);
    Value* leaf = &other;
    // Follows the first element or the only member down to the innermost array. The emptiness test
    // ends the walk there, since front() on an empty array is undefined.
    while (leaf->asObject() || (leaf->asArray() && !leaf->asArray()->empty())) {
      leaf = leaf->asArray() ? &leaf->asArray()->front() : &leaf->asObject()->begin()->second;
    }
    *leaf = Value(1.0);  // the innermost empty array
    // The only difference lies at the very bottom, so the comparison must go through all the
    // levels to find it.
    differ = other != v;
    size = approxSize(v);
  });
  EXPECT_TRUE(equal);
  EXPECT_TRUE(differ);
  EXPECT_GT(size, 100000 * sizeof(Value));
}

// Equal values measure the same however their strings and arrays were grown: the store's count
// of what it holds must not change when a snapshot of it is loaded back.
TEST(Value, ApproxSizeIsAFunctionOfTheContents) {
  // 15, 16 and 17 straddle the 15-character inline buffer of libstdc++ strings, where storage
  // moves to the heap.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 40u, 1000u}) {
    SCOPED_TRACE(n);
    std::string tight(n, 'x');
    std::string roomy;
    roomy.reserve(4 * n + 64);
    roomy.assign(n, 'x');
    // Without a real difference in capacity the comparisons below would prove nothing.
    ASSERT_GT(roomy.capacity(), tight.capacity());
    EXPECT_EQ(memberSize(tight, Value(1)), memberSize(roomy, Value(1)));
    // Moved in, so that each Value keeps the capacity its string was grown to.
    EXPECT_EQ(approxSize(Value(std::move(tight))), approxSize(Value(std::move(roomy))));
    Array a(n, Value(1)), b;
    b.reserve(2 * n + 8);
    b.assign(n, Value(1));
    EXPECT_EQ(approxSize(Value(Object{{"l", Value(std::move(a))}})),
              approxSize(Value(Object{{"l", Value(std::move(b))}})));
  }
}

TEST(Value, ApproxSizeGrowsWithContent) {
  const std::size_t empty = approxSize(Value(Object{}));
  const std::size_t small = approxSize(Value(Object{{"a", 1.0}}));
  const std::size_t big = approxSize(Value(Object{{"a", std::string(10000, 'x')}}));
  EXPECT_GE(approxSize(Value()), sizeof(Value));
  EXPECT_GT(small, empty);
  // The number is replaced by a 10000-character string, so the difference has to cover the
  // characters.
  EXPECT_GT(big, small + 10000);
  Array many(1000, Value(1.0));
  EXPECT_GT(approxSize(Value(std::move(many))), 1000 * sizeof(Value));
  // The value is a plain number, so the 5000 must come from the key.
  EXPECT_GT(approxSize(Value(Object{{std::string(5000, 'k'), 1.0}})), 5000u);

  const Object o{{"name", std::string(100, 'n')}, {"list", Array{1.0, "two", Object{{"k", 3}}}}};
  EXPECT_EQ(approxSize(o), approxSize(Value(o)));
}

// Adding, replacing and removing members changes an object's size by their memberSize.
TEST(Value, MemberSizeIsWhatAMemberAddsToItsObject) {
  const Value values[] = {Value(),
                          Value(1.0),
                          Value("short"),
                          Value(std::string(100, 's')),
                          Value(Array{1.0, "two", Object{{"k", std::string(40, 'k')}}}),
                          Value(Object{{"a", Array{}}, {std::string(30, 'n'), 2.0}})};
  const std::string names[] = {"n", std::string(64, 'm')};
  for (const std::string& name : names) {
    for (const Value& v : values) {
      SCOPED_TRACE(name.size());
      // Starting with one member keeps any cost of going from empty to non-empty out of the
      // measured difference.
      Object o{{"other", std::string(50, 'o')}};
      const std::size_t before = approxSize(o);
      o.emplace(name, v);
      EXPECT_EQ(approxSize(o), before + memberSize(name, v));
      // The object carries over between rounds, so each w replaces the one before it and the first
      // replaces v. This covers growing, shrinking and same-size replacements.
      for (const Value& w : values) {
        const std::size_t held = approxSize(o);
        // Taken before the assignment, which overwrites the value being measured.
        const std::size_t old = memberSize(name, o.at(name));
        o.insert_or_assign(name, w);
        // Subtracting first cannot wrap below zero as long as held includes old.
        EXPECT_EQ(approxSize(o), held - old + memberSize(name, w));
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::json
