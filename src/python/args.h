// The one argument helper of the module: every function that takes
// arguments declares them once, as a table of parameters, and gets them
// bound (by position or keyword) and converted in signature order before
// it changes anything.
//
// Rules of the conversions:
//   - u64: an int from 0 to 2^64-1; outside that range CPython's own
//     OverflowError is raised unchanged (it does not name the parameter).
//   - flag: only True or False.
//   - the opt_* kinds are the only ones that accept None, and are meant for
//     the parameters whose default is None; a left-out optional parameter of
//     another kind takes the default given in its table entry.
//   - str_list: a list (or other sequence) of str; a str itself is refused.
//   - bytes: only a bytes object; bytes_like: a bytes or a bytearray.
// A wrong type raises TypeError "argument '{name}': {the conversion's text}".
// Binding failures (a missing or unexpected argument) keep CPython's texts.
//
// Every function here runs with the interpreter lock held.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "proto/member.h"
#include "python/compat.h"

namespace corvane::python {

// The conversion applied to one parameter.
enum class Conv : std::uint8_t {
  object,        // any object, borrowed from the call (PyObject*)
  str,           // std::string
  opt_str,       // std::optional<std::string>
  u64,           // std::uint64_t
  opt_u64,       // std::optional<std::uint64_t>
  opt_u16,       // std::optional<std::uint64_t>, at most 65535 (OverflowError above)
  i32,           // std::int32_t (OverflowError outside the signed 32-bit range)
  i128,          // Int128 (OverflowError outside the signed 128-bit range)
  opt_i128,      // std::optional<Int128>
  flag,          // bool
  str_list,      // std::vector<std::string>
  opt_str_list,  // std::optional<std::vector<std::string>>
  bytes,         // proto::ByteView, borrowed from the argument
  opt_bytes,     // std::optional<proto::ByteView>, borrowed from the argument
  bytes_like,    // proto::ByteView of a bytes or bytearray, borrowed from the argument
                 // (valid while the caller runs no Python code)
};

using Int128 = __int128;

// One row of a parameter table.
struct Param {
  const char* name;
  Conv conv;
  // May be left out; every optional parameter follows the required ones.
  bool optional = false;
  // The value of a left-out u64 or flag parameter (the opt_* kinds give an
  // empty optional, object gives nullptr).
  std::uint64_t default_u64 = 0;
  bool default_flag = false;
  // The value of a left-out str parameter.
  const char* default_str = "";
};

// The most parameters one function takes.
inline constexpr std::size_t kMaxParams = 12;

// A function's parameter table, with the binding format and keyword list
// derived from it once. Built as a function-local static.
class Signature {
 public:
  Signature(const char* function, std::initializer_list<Param> params);
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;

  std::size_t size() const { return size_; }
  const Param& param(std::size_t i) const { return params_[i]; }
  const char* format() const { return format_.c_str(); }
  char** keywords() const { return const_cast<char**>(keywords_.data()); }
  // The parameters every call must bind (those before the first optional).
  std::size_t required() const { return required_; }
  std::size_t name_length(std::size_t i) const { return name_lengths_[i]; }

 private:
  std::array<Param, kMaxParams> params_{};
  std::array<std::size_t, kMaxParams> name_lengths_{};
  std::size_t size_ = 0;
  std::size_t required_ = 0;
  std::string format_;
  std::array<const char*, kMaxParams + 1> keywords_{};
};

// One converted argument.
using ArgValue = std::variant<std::monostate, PyObject*, std::string, std::optional<std::string>, std::uint64_t,
                              std::optional<std::uint64_t>, std::int32_t, Int128, std::optional<Int128>, bool,
                              std::vector<std::string>, std::optional<std::vector<std::string>>, proto::ByteView,
                              std::optional<proto::ByteView>>;

// Binds and converts every argument of `sig` into out[0..sig.size());
// false with the exception set.
// REQUIRES: `out` has at least sig.size() elements
bool parse_args(const Signature& sig, PyObject* args, PyObject* kwargs, ArgValue* out, std::size_t capacity);

// The converted arguments of one call, indexed as in the table; N is the
// number of parameters of the table it is parsed with (sized to the call,
// since it is built and destroyed on every call).
template <std::size_t N>
class Args {
 public:
  static_assert(N > 0 && N <= kMaxParams);

  // Binds and converts every argument; false with the exception set.
  bool parse(const Signature& sig, PyObject* args, PyObject* kwargs) {
    return parse_args(sig, args, kwargs, values_.data(), N);
  }

  // The value of parameter i, of the type its conversion gives.
  // REQUIRES: parse() succeeded; T matches the parameter's Conv
  template <class T>
  T& get(std::size_t i) {
    return std::get<T>(values_[i]);
  }

 private:
  std::array<ArgValue, N> values_;
};

}  // namespace corvane::python
