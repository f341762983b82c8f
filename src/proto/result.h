// Result<T, E>: a value or an error, for code where failure is an expected
// outcome (bad bytes from a peer, a closed socket) rather than a bug.
//
// Results are [[nodiscard]]: with -Werror, dropping one fails the build.
// Reading the wrong side (value() of an error, error() of a value) is a bug
// and aborts; it never returns a default.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

// Wraps an error so that Result<T, E> can be built from it unambiguously,
// even when T and E are the same type.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

[[noreturn]] inline void result_misuse(const char* what) {
  std::fprintf(stderr, "corvane: %s\n", what);
  std::abort();
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & {
    if (!ok()) result_misuse("value() of an error result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) result_misuse("value() of an error result");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) result_misuse("value() of an error result");
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  // REQUIRES: !ok()
  E& error() & {
    if (ok()) result_misuse("error() of a successful result");
    return std::get<1>(v_);
  }
  const E& error() const& {
    if (ok()) result_misuse("error() of a successful result");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (ok()) result_misuse("error() of a successful result");
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
struct Unit {};
template <class E>
using Status = Result<Unit, E>;

}  // namespace corvane
