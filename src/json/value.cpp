#include "json/value.h"

#include <utility>

#include "json/scratch.h"

namespace tarnwick::json {

namespace {

bool isContainer(Value::Kind k) { return k == Value::Kind::Array || k == Value::Kind::Object; }

}  // namespace

Value::Value(Array a) : kind_(Kind::Array) { u_.a = new Array(std::move(a)); }

Value::Value(Object o) : kind_(Kind::Object) { u_.o = new Object(std::move(o)); }

void Value::moveUnionFrom(Value& other) noexcept {
  switch (other.kind_) {
    case Kind::Null:
      break;
    case Kind::Bool:
      u_.b = other.u_.b;
      break;
    case Kind::Number:
      u_.d = other.u_.d;
      break;
    case Kind::Integer:
      u_.i = other.u_.i;
      break;
    case Kind::Unsigned:
      u_.u = other.u_.u;
      break;
    case Kind::String:
      new (&u_.s) std::string(std::move(other.u_.s));
      other.u_.s.~basic_string();
      break;
    case Kind::Array:
      u_.a = other.u_.a;
      break;
    case Kind::Object:
      u_.o = other.u_.o;
      break;
  }
}

// Copies a scalar or string; for a container, makes an empty one of the same kind. `*this` is
// null on entry.
void Value::copyScalarOrShallow(const Value& other) {
  switch (other.kind_) {
    case Kind::Null:
      break;
    case Kind::Bool:
      u_.b = other.u_.b;
      break;
    case Kind::Number:
      u_.d = other.u_.d;
      break;
    case Kind::Integer:
      u_.i = other.u_.i;
      break;
    case Kind::Unsigned:
      u_.u = other.u_.u;
      break;
    case Kind::String:
      new (&u_.s) std::string(other.u_.s);
      break;
    case Kind::Array:
      u_.a = new Array();
      break;
    case Kind::Object:
      u_.o = new Object();
      break;
  }
  kind_ = other.kind_;
}

// The copy walks the source with an explicit list of containers still to fill, so that its
// stack use does not grow with the depth of the value. Each destination slot is created before
// its container is filled; vector slots stay put because each vector is reserved to its final
// size first, and map nodes never move.
Value::Value(const Value& other) : kind_(Kind::Null) {
  copyScalarOrShallow(other);
  if (!isContainer(other.kind_)) return;
  struct Pending {
    const Value* src;
    Value* dst;
  };
  std::vector<Pending> pending;
  try {
    const Value* src = &other;
    Value* dst = this;
    for (;;) {
      if (src->kind_ == Kind::Array) {
        const Array& from = *src->u_.a;
        Array& to = *dst->u_.a;
        to.reserve(from.size());
        for (const Value& e : from) {
          Value& slot = to.emplace_back();
          slot.copyScalarOrShallow(e);
          if (isContainer(e.kind_)) pending.push_back({&e, &slot});
        }
      } else {
        const Object& from = *src->u_.o;
        Object& to = *dst->u_.o;
        for (const auto& [name, e] : from) {
          Value& slot = to.emplace_hint(to.end(), name, Value())->second;
          slot.copyScalarOrShallow(e);
          if (isContainer(e.kind_)) pending.push_back({&e, &slot});
        }
      }
      if (pending.empty()) break;
      src = pending.back().src;
      dst = pending.back().dst;
      pending.pop_back();
    }
  } catch (...) {
    reset();  // what was built is a consistent tree; a throwing constructor runs no destructor
    throw;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // Detach `other` first: it may live inside this value (v = std::move(v[0])).
  Value taken;
  taken.kind_ = other.kind_;
  taken.moveUnionFrom(other);
  other.kind_ = Kind::Null;
  reset();
  kind_ = taken.kind_;
  moveUnionFrom(taken);
  taken.kind_ = Kind::Null;
  return *this;
}

void Value::reset() noexcept {
  switch (kind_) {
    case Kind::String:
      u_.s.~basic_string();
      break;
    case Kind::Array:
    case Kind::Object:
      destroyContainers(*this);
      break;
    default:
      break;
  }
  kind_ = Kind::Null;
}

// Destroys the containers below `root` without recursion: each container's container children
// are detached onto an explicit list (leaving null in their slots) before the container itself
// is deleted, so every delete only destroys scalars and strings. A container without container
// children, the common case, never allocates the list. (Should growing the list itself fail for
// want of memory, the process ends: a destructor has no way to report it.)
void Value::destroyContainers(Value& root) noexcept {
  struct Node {
    Array* a;
    Object* o;
  };
  std::vector<Node> list;
  Node node = root.kind_ == Kind::Array ? Node{root.u_.a, nullptr} : Node{nullptr, root.u_.o};
  root.kind_ = Kind::Null;
  auto detach = [&list](Value& v) {
    if (v.kind_ == Kind::Array) {
      list.push_back({v.u_.a, nullptr});
      v.kind_ = Kind::Null;
    } else if (v.kind_ == Kind::Object) {
      list.push_back({nullptr, v.u_.o});
      v.kind_ = Kind::Null;
    }
  };
  for (;;) {
    if (node.a != nullptr) {
      for (Value& e : *node.a) detach(e);
      delete node.a;
    } else {
      for (auto& member : *node.o) detach(member.second);
      delete node.o;
    }
    if (list.empty()) break;
    node = list.back();
    list.pop_back();
  }
}

namespace {

// Compares kinds and scalars, and for containers only their sizes.
bool shallowEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null:
      return true;
    case Value::Kind::Bool:
      return *a.asBool() == *b.asBool();
    case Value::Kind::Number:
      return *a.asNumber() == *b.asNumber();
    case Value::Kind::Integer:
      return *a.asInteger() == *b.asInteger();
    case Value::Kind::Unsigned:
      return *a.asUnsigned() == *b.asUnsigned();
    case Value::Kind::String:
      return *a.asString() == *b.asString();
    case Value::Kind::Array:
      return a.asArray()->size() == b.asArray()->size();
    case Value::Kind::Object:
      return a.asObject()->size() == b.asObject()->size();
  }
  return false;
}

}  // namespace

// Walks both values side by side with an explicit list of container pairs still to compare.
bool Value::operator==(const Value& other) const {
  if (!shallowEqual(*this, other)) return false;
  if (!isContainer(kind_)) return true;
  struct Pair {
    const Value* a;
    const Value* b;
  };
  std::vector<Pair> pending;
  const Value* a = this;
  const Value* b = &other;
  for (;;) {
    if (a->kind_ == Kind::Array) {
      const Array& x = *a->u_.a;
      const Array& y = *b->u_.a;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!shallowEqual(x[i], y[i])) return false;
        if (isContainer(x[i].kind_)) pending.push_back({&x[i], &y[i]});
      }
    } else {
      const Object& x = *a->u_.o;
      const Object& y = *b->u_.o;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !shallowEqual(i->second, j->second)) return false;
        if (isContainer(i->second.kind_)) pending.push_back({&i->second, &j->second});
      }
    }
    if (pending.empty()) return true;
    a = pending.back().a;
    b = pending.back().b;
    pending.pop_back();
  }
}

namespace {

// What a heap string costs beyond its std::string: nothing while it fits the small buffer.
// Counted from the size, not the capacity: the capacity depends on how the string was made
// (the reader grows a string with escapes differently from one without), and the store's count
// must be a function of what it holds, so that a snapshot of it counts the same once loaded.
std::size_t stringHeap(const std::string& s) {
  return s.size() > std::string().capacity() ? s.size() + 1 : 0;
}

// An std::map node: the red-black links and colour, then the key and the value.
constexpr std::size_t kMapNodeSize = 4 * sizeof(void*) + sizeof(std::string) + sizeof(Value);

// Walks the containers below (and including) the given one, `array` or else `object`, with an
// explicit list of containers still to measure. Each element's or member's own Value is counted
// with its container's storage; what it owns beyond that is added here or when the walk
// reaches it.
std::size_t containerSize(const Array* array, const Object* object) {
  std::size_t total = 0;
  detail::Scratch<const Value*, struct ContainerSize> scratch;
  std::vector<const Value*>& pending = scratch.get();
  auto child = [&](const Value& e) {
    if (const std::string* s = e.asString()) {
      total += stringHeap(*s);
    } else if (isContainer(e.kind())) {
      pending.push_back(&e);
    }
  };
  for (;;) {
    if (array != nullptr) {
      total += sizeof(Array) + array->size() * sizeof(Value);  // as stringHeap: not capacity
      for (const Value& e : *array) child(e);
    } else {
      total += sizeof(Object) + object->size() * kMapNodeSize;
      for (const auto& [name, e] : *object) {
        total += stringHeap(name);
        child(e);
      }
    }
    if (pending.empty()) return total;
    array = pending.back()->asArray();
    object = pending.back()->asObject();
    pending.pop_back();
  }
}

}  // namespace

std::size_t approxSize(const Value& v) {
  std::size_t total = sizeof(Value);
  if (const std::string* s = v.asString()) return total + stringHeap(*s);
  if (!isContainer(v.kind())) return total;
  return total + containerSize(v.asArray(), v.asObject());
}

std::size_t approxSize(const Object& o) { return sizeof(Value) + containerSize(nullptr, &o); }

// The member's node holds its Value, which approxSize(v) counts too.
std::size_t memberSize(const std::string& name, const Value& v) {
  return kMapNodeSize + stringHeap(name) + approxSize(v) - sizeof(Value);
}

}  // namespace tarnwick::json
