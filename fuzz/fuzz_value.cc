// The member-state value: its decoder and the three rules on values.
//
// The input is one value, optionally followed by a second one. Checked:
//  - decode_value agrees with a second decoder written from the rules
//    alone (fuzz/reference.h): the same value, kinds included, or a
//    refusal for the same first fault, with a documented text;
//  - a decoded value round-trips (its encoding is a fixed point);
//  - value_within_depth_limit agrees with a recursive reference;
//  - json_text_length equals the length of the printed JSON;
//  - same_value agrees with a reference that compares numbers exactly in
//    80-bit long double (which holds every u64, i64 and double), is
//    symmetric, and holds between a value and its numeric twin (integers
//    turned into equal doubles and back);
//  - value_matches agrees with a reference of the filter rule.
#include <cfloat>
#include <cmath>

#include "fuzz_support.h"

static_assert(LDBL_MANT_DIG >= 64, "the reference needs long double to hold every 64-bit integer");

namespace {

using namespace corvane;
using namespace corvane::proto;

long double numeric(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
  return static_cast<long double>(v.get<double>());
}

bool reference_same(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return numeric(a) == numeric(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!reference_same(a[k], b[k])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto found = b.find(it.key());
      if (found == b.end() || !reference_same(it.value(), *found)) return false;
    }
    return true;
  }
  if (a.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_boolean()) return a.get<bool>() == b.get<bool>();
  return a.is_null();
}

bool reference_matches(const Value& state, const Value& filter) {
  if (!filter.is_object() || filter.empty()) return true;
  if (!state.is_object()) return false;
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    auto found = state.find(it.key());
    if (found == state.end() || !reference_same(*found, it.value())) return false;
  }
  return true;
}

// Every integer that a double holds exactly becomes that double, and every
// integral double within range becomes the integer; the result denotes the
// same numbers.
Value numeric_twin(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    auto d = static_cast<double>(u);
    if (static_cast<long double>(d) == static_cast<long double>(u)) return d;
    return v;
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    auto d = static_cast<double>(i);
    if (static_cast<long double>(d) == static_cast<long double>(i)) return d;
    return v;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == std::trunc(d) && d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
    if (d == std::trunc(d) && d < 0 && d >= -9223372036854775808.0) return static_cast<std::int64_t>(d);
    return v;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& el : v) out.push_back(numeric_twin(el));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = numeric_twin(it.value());
    return out;
  }
  return v;
}

const fuzz::Vocabulary& vocabulary() {
  static const fuzz::Vocabulary v;
  return v;
}

void check_rules(const Value& a, const Value& b) {
  bool same = same_value(a, b);
  FUZZ_CHECK(same == reference_same(a, b), "same_value disagrees with the reference on " + a.dump() + " and " + b.dump());
  FUZZ_CHECK(same == same_value(b, a), "same_value is not symmetric on " + a.dump() + " and " + b.dump());
  FUZZ_CHECK(value_matches(a, b) == reference_matches(a, b),
             "value_matches disagrees with the reference: state " + a.dump() + ", filter " + b.dump());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  fuzz::HeapWindow heap;
  auto whole = decode_value(input);
  fuzz::check_heap(heap, size, input);
  auto expected = fuzz::reference::decode<Value>(input);
  if (!whole.ok()) {
    vocabulary().check(whole.error(), size);
    const auto* refusal = std::get_if<fuzz::reference::Refusal>(&expected);
    FUZZ_CHECK(refusal, "refused a value the reference reads: " + whole.error());
    FUZZ_CHECK(fuzz::reference::matches(whole.error(), *refusal),
               "refused for another fault than the reference (" + fuzz::reference::describe(*refusal) +
                   "): " + whole.error());
  } else {
    const auto* expected_value = std::get_if<Value>(&expected);
    FUZZ_CHECK(expected_value, "read a value the reference refuses (" +
                                   fuzz::reference::describe(std::get<fuzz::reference::Refusal>(expected)) +
                                   "): " + fuzz::hex(input));
    FUZZ_CHECK(fuzz::reference::identical(*whole, *expected_value),
               "read " + whole->dump() + ", the reference " + expected_value->dump());
    const Value& v = *whole;
    Bytes bytes = encode_value(v);
    auto again = decode_value(bytes);
    FUZZ_CHECK(again.ok(), "a decoded value does not decode again: " + again.error());
    FUZZ_CHECK(encode_value(*again) == bytes, "the value encoding is not a fixed point: " + fuzz::hex(bytes));
    FUZZ_CHECK(same_value(v, *again), "the value does not equal its round trip: " + v.dump());
    fuzz::check_depth_rule(v);
    FUZZ_CHECK(json_text_length(v) == v.dump().size(),
               "json_text_length " + std::to_string(json_text_length(v)) + " for " + v.dump());
    Value twin = numeric_twin(v);
    FUZZ_CHECK(same_value(v, twin) && same_value(twin, v), "a value differs from its numeric twin: " + v.dump());
    check_rules(v, v);
    return 0;
  }

  // Two values one after the other: compare them with each other.
  Cursor c(input);
  auto item = c.next();
  if (!item.ok()) return 0;
  Value a;
  if (!read_value(c, *item, a).ok() || c.at_end()) return 0;
  auto b = decode_value(input.subspan(input.size() - c.remaining()));
  if (!b.ok()) return 0;
  check_rules(*b, a);
  check_rules(a, *b);
  check_rules(numeric_twin(a), *b);
  return 0;
}
