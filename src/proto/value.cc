/*
 * Converts between decoded wire items and Value, a JSON tree with the nlohmann API, writes it back
 * through Writer, and answers questions about such trees. read_value pulls a container's children
 * from the same Cursor recursively and calls leave() after the last one. decode_value requires the
 * buffer to hold exactly one item, while EncodedValue keeps an item's raw bytes for a later
 * decode_encoded. Three comparisons differ in strictness: same_value lets 1.0 equal 1,
 * identical_value does not, and value_matches applies same_value key by key. json_text_length
 * predicts the compact dump's length without building it.
 */
#include "proto/value.h"

#include "proto/wire.h"

#include <cmath>
#include <utility>
#include <vector>

namespace corvane::proto {

Status<DecodeError> read_value(Cursor& c, const Item& it, Value& out) {
  switch (it.type) {
    case Type::Nil:
      out = nullptr;
      return Unit{};
    case Type::Bool:
      out = it.boolean;
      return Unit{};
    case Type::UInt:
      out = it.u;
      return Unit{};
    case Type::SInt:
      // Non-negative signed integers are stored as unsigned, so 7 becomes the same kind whether
      // encoded as SInt or UInt; only negatives stay int64. same_value and double_equals_integer
      // rely on this split.
      if (it.i >= 0) {
        out = static_cast<std::uint64_t>(it.i);
      } else {
        out = it.i;
      }
      return Unit{};
    case Type::F32:
    case Type::F64:
      // NaN and the infinities have no JSON form and become null. F32 and F64 both arrive through
      // it.f.
      if (std::isfinite(it.f)) {
        out = it.f;
      } else {
        out = nullptr;
      }
      return Unit{};
    case Type::Str:
      // Invalid UTF-8 fails the decode rather than being replaced.
      if (!valid_utf8(it.data)) return err(DecodeError("invalid value: invalid UTF-8, expected a string"));
      out = std::string(it.data);
      return Unit{};
    case Type::Array: {
      out = Value::array();
      // No reserve from the declared count: nested arrays would each
      // reserve for the bytes left, and a small document could claim
      // gigabytes before failing. The array grows as elements arrive.
      auto& arr = out.get_ref<Value::array_t&>();
      for (std::uint32_t k = 0; k < it.count; ++k) {
        auto el = c.next();
        if (!el) return err(std::move(el).error());
        Value v;
        if (auto s = read_value(c, *el, v); !s) return s;
        arr.push_back(std::move(v));
      }
      c.leave();
      return Unit{};
    }
    case Type::Map: {
      out = Value::object();
      auto& obj = out.get_ref<Value::object_t&>();
      for (std::uint32_t k = 0; k < it.count; ++k) {
        auto key = c.next();
        if (!key) return err(std::move(key).error());
        // Keys must be Str items, so a map keyed by the number 1 fails.
        if (key->type != Type::Str) return err(invalid_type(*key, "a string key"));
        if (!valid_utf8(key->data)) {
          return err(DecodeError("invalid value: invalid UTF-8, expected a string key"));
        }
        auto el = c.next();
        if (!el) return err(std::move(el).error());
        Value v;
        if (auto s = read_value(c, *el, v); !s) return s;
        // With a duplicate key the later entry wins: {"a": 1, "a": 2} gives a = 2.
        obj.insert_or_assign(std::string(key->data), std::move(v));
      }
      c.leave();
      return Unit{};
    }
    case Type::Bin:
    case Type::Ext:
      // Bin and Ext have no JSON counterpart. The final return catches any type value outside the
      // listed cases.
      return err(invalid_type(it, "any valid JSON value"));
  }
  return err(invalid_type(it, "any valid JSON value"));
}

Status<DecodeError> read_value(Cursor& c, const Item& it, EncodedValue& out) {
  if (it.is_container()) {
    if (auto s = c.skip_contents(it); !s) return s;
  }
  // The view runs from the item's first byte to the cursor's position. For a container, whose
  // contents were just skipped, it therefore covers every nested item too.
  out.bytes = ByteView(it.start, static_cast<std::size_t>(c.position() - it.start));
  return Unit{};
}

Result<Value, DecodeError> decode_encoded(const EncodedValue& v, int depth_budget) {
  // No bytes decode to null. Unlike decode_value, bytes after the first item are not checked.
  if (v.bytes.empty()) return Value();
  Cursor c(v.bytes, depth_budget);
  auto it = c.next();
  if (!it) return err(std::move(it).error());
  Value out;
  if (auto s = read_value(c, *it, out); !s) return err(std::move(s).error());
  return out;
}

void write_value(Writer& w, const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    // Null and discarded both become nil. Every float is written as f64, and object keys go out in
    // the object's iteration order.
    case T::null:
    case T::discarded:
      w.nil();
      return;
    case T::boolean:
      w.boolean(v.get<bool>());
      return;
    case T::number_unsigned:
      w.uint(v.get<std::uint64_t>());
      return;
    case T::number_integer:
      w.sint(v.get<std::int64_t>());
      return;
    case T::number_float:
      w.f64(v.get<double>());
      return;
    case T::string:
      w.str(v.get_ref<const std::string&>());
      return;
    case T::binary:
      w.bin(v.get_binary());
      return;
    case T::array:
      w.array_header(v.size());
      for (const auto& el : v) write_value(w, el);
      return;
    case T::object:
      w.map_header(v.size());
      for (const auto& [k, el] : v.items()) {
        w.str(k);
        write_value(w, el);
      }
      return;
  }
}

bool value_within_depth_limit(const Value& v) {
  // A work list replaces recursion, so depth does not grow the call stack. The root has depth 0;
  // in [[1]] the 1 has depth 2.
  std::vector<std::pair<const Value*, std::size_t>> stack;
  stack.emplace_back(&v, 0);
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxValueDepth) return false;
    if (node->is_array()) {
      for (const auto& el : *node) stack.emplace_back(&el, depth + 1);
    } else if (node->is_object()) {
      for (const auto& el : node->get_ref<const Value::object_t&>()) stack.emplace_back(&el.second, depth + 1);
    }
  }
  return true;
}

namespace {

// These are 2^63 and 2^64, both exact as doubles. No int64 or uint64 equals a double below -2^63
// or at 2^64 and above.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

bool double_equals_integer(double d, const Value& n) {
  if (d != std::trunc(d)) return false;  // also refuses NaN and infinities
  // A negative whole double can only equal an int64, and a non-negative one only a uint64,
  // matching read_value's split. So -2.0 equals int64 -2, 3.0 equals uint64 3, and 3.5 equals
  // nothing. -0.0 is not below zero, so it takes the unsigned path and equals uint64 0.
  if (d < 0) {
    if (d < -kTwo63 || n.is_number_unsigned()) return false;
    return n.get<std::int64_t>() == static_cast<std::int64_t>(d);
  }
  if (d >= kTwo64 || !n.is_number_unsigned()) return false;
  return n.get<std::uint64_t>() == static_cast<std::uint64_t>(d);
}

}  // namespace

bool same_value(const Value& left, const Value& right) {
  if (left.is_number() && right.is_number()) {
    bool lf = left.is_number_float();
    bool rf = right.is_number_float();
    if (lf && rf) return left.get<double>() == right.get<double>();
    if (lf) return double_equals_integer(left.get<double>(), right);
    if (rf) return double_equals_integer(right.get<double>(), left);
    // Signed and unsigned never compare equal here; this works because non-negative integers are
    // kept unsigned.
    if (left.is_number_unsigned() != right.is_number_unsigned()) return false;
    if (left.is_number_unsigned()) return left.get<std::uint64_t>() == right.get<std::uint64_t>();
    return left.get<std::int64_t>() == right.get<std::int64_t>();
  }
  // Elements and members are compared with same_value again, so 1.0 and 1 stay equal at any depth.
  if (left.is_array() && right.is_array()) {
    if (left.size() != right.size()) return false;
    for (std::size_t k = 0; k < left.size(); ++k) {
      if (!same_value(left[k], right[k])) return false;
    }
    return true;
  }
  // Objects match when they have the same key count and each left key is found on the right with a
  // same_value value. Key order does not matter.
  if (left.is_object() && right.is_object()) {
    const auto& l = left.get_ref<const Value::object_t&>();
    const auto& r = right.get_ref<const Value::object_t&>();
    if (l.size() != r.size()) return false;
    for (const auto& [k, v] : l) {
      auto found = r.find(k);
      if (found == r.end() || !same_value(v, found->second)) return false;
    }
    return true;
  }
  // Any other kinds must match exactly before the library's == is applied, so a string never
  // equals a number.
  if (left.type() != right.type()) return false;
  return left == right;
}

namespace {

enum class Compared : std::uint8_t { kDifferent, kEqual, kDescend };

// Compares two values one level deep: scalars completely, containers by
// kind and size only (kDescend: their elements are compared next).
Compared compare_level(const Value& a, const Value& b) {
  using T = Value::value_t;
  const T ta = a.type();
  const T tb = b.type();
  const auto integer = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
  // Signed and unsigned integers are compared by sign, then value, so int64 5 equals uint64 5. A
  // float never equals an integer: 1.0 against 1 reaches the ta != tb test.
  if (integer(ta) && integer(tb)) {
    const bool na = ta == T::number_integer && a.get<std::int64_t>() < 0;
    const bool nb = tb == T::number_integer && b.get<std::int64_t>() < 0;
    if (na != nb) return Compared::kDifferent;
    const bool same = na ? a.get<std::int64_t>() == b.get<std::int64_t>() : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    return same ? Compared::kEqual : Compared::kDifferent;
  }
  if (ta != tb) return Compared::kDifferent;
  bool same = true;
  switch (ta) {
    case T::boolean:
      same = a.get<bool>() == b.get<bool>();
      break;
    case T::number_float:
      same = a.get<double>() == b.get<double>();
      break;
    case T::string:
      same = a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
      break;
    case T::binary:
      same = a.get_binary() == b.get_binary();
      break;
    case T::array:
    case T::object:
      return a.size() == b.size() ? Compared::kDescend : Compared::kDifferent;
    // Two nulls, or two discarded values, are equal.
    default:  // null, discarded
      break;
  }
  return same ? Compared::kEqual : Compared::kDifferent;
}

}  // namespace

bool identical_value(const Value& left, const Value& right) {
  // Most states are flat: a scalar pair is settled without the work list.
  const Compared top = compare_level(left, right);
  if (top != Compared::kDescend) return top == Compared::kEqual;
  // Pairs come off the back, so the last child pushed is checked first. Any difference ends the
  // walk at once.
  std::vector<std::pair<const Value*, const Value*>> todo{{&left, &right}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    switch (compare_level(*a, *b)) {
      case Compared::kDifferent:
        return false;
      case Compared::kEqual:
        break;
      case Compared::kDescend:
        if (a->is_array()) {
          for (std::size_t k = 0; k < a->size(); ++k) todo.emplace_back(&(*a)[k], &(*b)[k]);
        } else {
          const auto& oa = a->get_ref<const Value::object_t&>();
          const auto& ob = b->get_ref<const Value::object_t&>();
          // Both maps iterate in key order, so equal key sets line up.
          for (auto ia = oa.begin(), ib = ob.begin(); ia != oa.end(); ++ia, ++ib) {
            if (ia->first != ib->first) return false;
            todo.emplace_back(&ia->second, &ib->second);
          }
        }
        break;
    }
  }
  return true;
}

bool value_matches(const Value& state, const Value& filter) {
  // An empty or non-object filter matches any state. Otherwise each filter key must be present in
  // the state with a same_value value, and extra state keys are ignored: {"a": 1.0} matches {"a":
  // 1, "b": 2}.
  if (!filter.is_object() || filter.empty()) return true;
  if (!state.is_object()) return false;
  const auto& s = state.get_ref<const Value::object_t&>();
  for (const auto& [k, v] : filter.get_ref<const Value::object_t&>()) {
    auto found = s.find(k);
    if (found == s.end() || !same_value(found->second, v)) return false;
  }
  return true;
}

namespace {

// Length of a string as nlohmann's dump() escapes it (ensure_ascii off).
std::size_t escaped_length(const std::string& s) {
  std::size_t n = 2;
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
      case '\\':
      case '\b':
      case '\f':
      case '\n':
      case '\r':
      case '\t':
        n += 2;
        break;
      default:
        n += ch < 0x20 ? 6 : 1;
    }
  }
  return n;
}

std::size_t digits(std::uint64_t v) {
  // Zero has one digit.
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

}  // namespace

// Sums the compact dump() length. A container adds its two brackets and size-1 commas, and a key
// adds its quoted length plus the colon. For {"a":[1,22]}: 2 + (3+1) + (2+1) + 1 + 2 = 12, the
// length of that text.
std::size_t json_text_length(const Value& root) {
  std::size_t total = 0;
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    switch (v->type()) {
      case Value::value_t::null:
      case Value::value_t::discarded:
        total += 4;
        break;
      case Value::value_t::boolean:
        total += v->get<bool>() ? 4 : 5;
        break;
      case Value::value_t::number_unsigned:
        total += digits(v->get<std::uint64_t>());
        break;
      case Value::value_t::number_integer: {
        auto i = v->get<std::int64_t>();
        // The magnitude is taken in unsigned arithmetic so that INT64_MIN does not overflow. For
        // example, -5 counts 1 + 1 = 2.
        total += i < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(i)) : digits(static_cast<std::uint64_t>(i));
        break;
      }
      case Value::value_t::number_float:
        // Doubles are rare in states; their printed form is the library's.
        total += v->dump().size();
        break;
      case Value::value_t::string:
        total += escaped_length(v->get_ref<const std::string&>());
        break;
      case Value::value_t::binary:
        // Binary has no counting rule here; the library's own text for it is measured.
        total += v->dump().size();
        break;
      case Value::value_t::array:
        total += 2 + (v->empty() ? 0 : v->size() - 1);
        for (const auto& el : *v) stack.push_back(&el);
        break;
      case Value::value_t::object:
        total += 2 + (v->empty() ? 0 : v->size() - 1);
        for (const auto& [k, el] : v->get_ref<const Value::object_t&>()) {
          total += escaped_length(k) + 1;
          stack.push_back(&el);
        }
        break;
    }
  }
  return total;
}

Result<Value, DecodeError> decode_value(ByteView bytes) {
  Cursor c(bytes);
  auto it = c.next();
  if (!it) return err(std::move(it).error());
  Value v;
  if (auto s = read_value(c, *it, v); !s) return err(std::move(s).error());
  // The whole buffer must be one item. Any bytes after it fail, with a message built from the
  // remaining count.
  if (!c.at_end()) {
    return err(wire::trailing_bytes_text(c.remaining()));
  }
  return v;
}

Bytes encode_value(const Value& v) {
  Bytes out;
  Writer w(out);
  write_value(w, v);
  return out;
}

}  // namespace corvane::proto
