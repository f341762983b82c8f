// The registry server's entry point: creates the registry, starts the
// sweeper that expires members, binds the listener, announces its address
// and accepts connections for ever.
//
// run() is a coroutine for a core::Runtime: the Python module's
// serve_registry blocks a thread on it (core::Runtime::block_on), which puts
// it on one loop. The accept loop and the sweeper stay on that loop; each
// accepted connection is placed on the next loop in turn and lives there
// until it closes (see server.h). Run off a runtime loop (on a plain
// io_context), each task gets a strand of its own instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>

#include "registry/state.h"

namespace corvane::registry {

// How often the sweeper runs: clamp(ttl_ms / 4, 50, 1000) milliseconds, so a
// member is removed at most one period after its lease ends.
std::chrono::milliseconds sweep_period(std::uint64_t ttl_ms);

// Calls Registry::sweep now and then every `period`; a late tick is caught
// up at once, without skipping. Never returns.
asio::awaitable<void> sweep_forever(std::shared_ptr<Registry> registry, std::chrono::milliseconds period);

// Runs a registry with lease `ttl_ms` on `listen` ("host:port"; port 0 picks
// a free one). Once the listener is bound, raises the open-file limit
// (net::raise_open_file_limit) and, when it stays below
// server::kConnectionPermits, says so in one stderr line. Once the listener
// is registered with the runtime, calls on_bound once with its address ("127.0.0.1:40213", "[::1]:7000")
// and then never returns. Returns only the error of a failed setup step
// (resolution, socket, bind, listen, registration, local address); its text
// is net::io_error_text of it. Any ttl_ms is accepted.
asio::awaitable<std::error_code> run(std::string listen, std::uint64_t ttl_ms,
                                     std::function<void(const std::string&)> on_bound);
// The same with a registry the caller built (and may observe, as tests do).
asio::awaitable<std::error_code> run(std::string listen, std::shared_ptr<Registry> registry,
                                     std::function<void(const std::string&)> on_bound);

}  // namespace corvane::registry
