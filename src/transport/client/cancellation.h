// CallCancellation: the cancel token of one awaited call, shared by the
// caller's ticket, the call and its CancelOnDrop guard.
//
// States: empty -> registered (the call is pending on a connection) ->
// cleared, and from any of them -> cancelled, which is final. `cancelled`
// is set before `target` is locked, and register() reads it under that
// lock, so a cancellation either makes register() refuse or finds the
// registration, never neither.
//
// Contract (which threads may call what): any thread, concurrently. Lock
// order: `target_mutex_` before a connection's locks: cancel() abandons the
// call on its connection while holding it, and no connection code takes a
// target. The abandonment never runs the caller's continuation inline: the
// call's result channel ends and its waiter is resumed by a post.
//
// Before registration (admission, waiting for a connection slot, the name
// lookup and connect) the call races its work against wait_cancelled(), so
// a cancellation ends it at once and gives its permits back.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/once_event.h"
#include "core/pid.h"

namespace corvane::transport::client {

class ClientConnection;

// Asked by a thread blocked in a call, now and then (kCallerInterruptSlice),
// whether to give the call up: true cancels it. Runs on the blocked thread.
// An empty function: the call cannot be interrupted.
using CallInterrupt = std::function<bool()>;

class CallCancellation {
 public:
  static std::shared_ptr<CallCancellation> create() { return std::make_shared<CallCancellation>(); }

  // Records the call's registration `serial` of `request_id`; false when
  // already cancelled (the caller abandons the call and fails it "local
  // call was cancelled").
  bool register_target(const std::shared_ptr<ClientConnection>& connection, std::string_view request_id,
                       std::uint64_t serial);
  // The call's registration and this record of it in one step: `enter`
  // (the registration on `connection`, under that connection's lock; it
  // returns the registration's serial, or 0 when it did not register) runs
  // under this token's lock, so a cancellation either comes first (nothing
  // is entered) or finds the call registered and abandons that
  // registration. cancelled: already cancelled, `enter` not run; refused:
  // `enter` returned 0.
  enum class Entry : std::uint8_t { entered, refused, cancelled };
  template <class Enter>
  Entry enter(const std::shared_ptr<ClientConnection>& connection, std::string_view request_id, Enter&& enter) {
    std::optional<Target> previous;  // released after the lock
    std::lock_guard<std::mutex> lock(target_mutex_);
    if (cancelled()) return Entry::cancelled;
    const std::uint64_t serial = enter();
    if (serial == 0) return Entry::refused;
    previous = std::move(target_);
    target_.emplace(Target{std::string(request_id), serial, connection});
    entered_ = true;
    return Entry::entered;
  }
  // Forgets the registration if it is still for `request_id`.
  void clear(std::string_view request_id);
  // What cancel() found: whether the call's request can have reached the
  // peer. never: the call had not registered (and now never will), or its
  // frame was still queued; maybe: some of it may be out, the call had its
  // outcome already, or this cannot be told (a forked child, a connection
  // already gone).
  enum class Reach : std::uint8_t { never, maybe };
  // Sets `cancelled` and abandons a registered call on its connection.
  // Harmless more than once. In a process forked from the one that made
  // the token it does nothing (and answers maybe): the call, its wake-ups
  // and its locks (which a parent thread may have held at fork()) are the
  // parent's.
  Reach cancel();
  bool cancelled() const { return cancelled_.is_set(); }
  // Completes once cancel() was called (at once if it already was): true;
  // false, without throwing, when the wait itself was cancelled (it lost
  // its race).
  // REQUIRES: awaited on the executor the caller runs on (a race there).
  asio::awaitable<bool> wait_cancelled();
  bool has_target();

 private:
  struct Target {
    std::string request_id;
    std::uint64_t serial;
    std::weak_ptr<ClientConnection> connection;
  };

  // The process that made the token.
  const std::uint32_t pid_ = core::this_pid();
  // Set by cancel(); waited on only by a call before its registration
  // (a wait for a connection), so its notification is made by that wait.
  core::OnceEvent cancelled_;
  // Guards target_ and entered_. Before any lock of a connection.
  std::mutex target_mutex_;
  std::optional<Target> target_;
  bool entered_ = false;  // a registration was ever recorded
};

// Cancels its call when dropped while armed (the awaiting task was
// destroyed mid-call); disarmed when the call finished. A pointer, not a
// reference count: it lives in the call's coroutine frame, beside the
// token it points to.
// REQUIRES: `token` (when not null) outlives the guard.
class CancelOnDrop {
 public:
  explicit CancelOnDrop(CallCancellation* token) : token_(token) {}
  CancelOnDrop(const CancelOnDrop&) = delete;
  CancelOnDrop& operator=(const CancelOnDrop&) = delete;
  ~CancelOnDrop() {
    if (token_ != nullptr) token_->cancel();
  }
  void disarm() { token_ = nullptr; }

 private:
  CallCancellation* token_;
};

}  // namespace corvane::transport::client
