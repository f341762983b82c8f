// serve_registry(listen, ttl_ms): hosts the registry server in this process.
#include <cstdio>
#include <string>
#include <system_error>

#include "core/runtime.h"
#include "net/io_error.h"
#include "python/args.h"
#include "python/barrier.h"
#include "python/gil.h"
#include "python/module.h"
#include "registry/run.h"

namespace corvane::python {

namespace {

// Members beat at ttl/4 and no faster than every 50 ms, so a shorter lease
// would expire members between two of their beats.
constexpr std::uint64_t kMinTtlMs = 200;

// Prints the bound address as one line and flushes it at once: whoever
// started this process reads the line to learn the port.
void announce(const std::string& address) {
  std::fputs((address + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Runs without the interpreter lock; returns the failure text, or an empty
// string if the runner ever finished without an error. Any other exception
// reaches the caller's barrier once the lock is back.
std::string serve_blocking(const std::string& listen, std::uint64_t ttl_ms) {
  if (ttl_ms < kMinTtlMs) {
    return "--ttl-ms " + std::to_string(ttl_ms) + " is below the " + std::to_string(kMinTtlMs) +
           "ms floor: clients beat at ttl/4 and no faster than every 50ms, so members would expire between "
           "heartbeats and the roster would flap";
  }
  try {
    core::Runtime runtime("corvane-registry");
    auto task = registry::run(listen, ttl_ms, announce);
    std::optional<std::error_code> result = runtime.block_on(std::move(task));
    if (result && *result) return net::io_error_text(*result);
    return {};
  } catch (const std::system_error& e) {
    return net::io_error_text(e.code());
  }
}

PyObject* serve_registry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature sig("serve_registry", {{"listen", Conv::str}, {"ttl_ms", Conv::u64}});
  Args<2> a;
  if (!a.parse(sig, args, kwargs)) return nullptr;
  const std::string& listen = a.get<std::string>(0);
  const std::uint64_t ttl_ms = a.get<std::uint64_t>(1);
  const std::string failure = without_gil([&] { return serve_blocking(listen, ttl_ms); });
  if (!failure.empty()) {
    PyErr_SetString(PyExc_RuntimeError, failure.c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyMethodDef g_serve_registry = {
    "serve_registry", method<serve_registry>(), METH_VARARGS | METH_KEYWORDS, "serve_registry(listen, ttl_ms)\n--\n\nRun the registry in this process."};

}  // namespace

int install_registry(PyObject* module) {
  return add_export(module, "serve_registry", PyCFunction_NewEx(&g_serve_registry, nullptr, nullptr));
}

}  // namespace corvane::python
