// The member-state value: a JSON-like tree held in nlohmann::json, and the
// rules the protocol applies to it.
//
// Invariants kept by the reader: every integer >= 0 is number_unsigned,
// every negative one number_integer; a double is finite (NaN and infinities
// read as null). Objects are std::map, so keys iterate in byte order.
//
// nlohmann's own operator== (5 == 5u == 5.0 with a cast) and its MessagePack
// functions do not follow these rules; use same_value and read/write_value.
#pragma once

#include <nlohmann/json.hpp>

#include "proto/record.h"

namespace corvane::proto {

using Value = nlohmann::json;

// Deepest level a member state or filter may reach below its top.
inline constexpr std::size_t kMaxValueDepth = 128;

Status<DecodeError> read_value(Cursor& c, const Item& it, Value& out);
void write_value(Writer& w, const Value& v);

// A member-state value left in its encoded form: `bytes` views the whole
// encoding of one value inside the input it was read from (empty when the
// field was absent). read_value only steps over it (its structure and the
// nesting budget are checked, as any skipped value's); whether it is a
// valid member state is decided when it is decoded. A reader that only
// needs to know whether a state changed compares these bytes before paying
// for a tree (see registry::server::StateCache).
struct EncodedValue {
  ByteView bytes;
};
Status<DecodeError> read_value(Cursor& c, const Item& it, EncodedValue& out);
inline void write_value(Writer& w, const EncodedValue& v) {
  if (v.bytes.empty()) {
    w.nil();
  } else {
    w.raw(v.bytes);
  }
}
// The tree of an encoded value (null when absent), read as read_value reads
// a Value with a cursor of `depth_budget` (the budget left where the value
// sat in its input), with the same errors.
Result<Value, DecodeError> decode_encoded(const EncodedValue& v, int depth_budget);

// True when no part of `v` lies deeper than kMaxValueDepth. Iterative.
bool value_within_depth_limit(const Value& v);

// Equality in which numbers compare by numeric value (1 == 1.0 == signed 1)
// and objects must have the same key set. Symmetric; allocates nothing.
bool same_value(const Value& left, const Value& right);

// Equality of kinds and values, as the wire sees a publication: numbers are
// equal only as two integers of equal value (whether held signed or
// unsigned) or two equal doubles, so 1 and 1.0 differ; objects need the same
// keys. A state that swaps 1 for 1.0 is a change that watchers must see,
// which same_value would hide. Iterative: a deep value costs no stack.
bool identical_value(const Value& left, const Value& right);

// The filter test: a non-object or empty filter matches everything; else the
// state must be an object holding every filter key with a same_value value.
bool value_matches(const Value& state, const Value& filter);

// Length of v.dump() (compact JSON) without building the text.
std::size_t json_text_length(const Value& v);

// Decodes one whole value from `bytes` (trailing bytes refused).
Result<Value, DecodeError> decode_value(ByteView bytes);
Bytes encode_value(const Value& v);

}  // namespace corvane::proto
