# The README's two commands: `make demo` and `make test`.
# Every Python step runs on Debian's interpreter, which has python3-pytest and
# python3-msgpack; the python3 first on PATH may be another one.
PYTHON     := /usr/bin/python3
BUILD      := build
BUILD_SAN  := build-asan
BUILD_TSAN := build-tsan
BUILD_REL  := build-release
JOBS       := $(shell nproc)
# The Python suite runs in worker processes (python3-pytest-xdist), one for
# every two CPUs and at most 4: each test starts its own peers on ephemeral
# ports, and most of the suite's time is spent waiting on peers and
# deadlines; half the CPUs leave its hostile-peer tests the room their
# servers' loops need (8 workers on 8 CPUs beside other loads starved them).
PYTEST_JOBS := -n $(shell n=$$(( $(JOBS) / 2 )); echo $$(( n < 1 ? 1 : n > 4 ? 4 : n )))
# The sanitizer builds keep line tables and function names (all a report
# needs) but no variable descriptions: a sixth of their compile time.
SAN_DEBUG  := -DCMAKE_CXX_FLAGS_DEBUG=-g1
CMAKE_ARGS := -G Ninja -DPython3_EXECUTABLE=$(PYTHON)

.PHONY: deps deps-bench build module demo test test-cpp test-python test-asan test-tsan test-release bench clean

deps:
	scripts/install-deps

# The peers of the Python benchmarks (pyzmq, grpcio), matplotlib for their
# chart and perf for the call timeline; only `make bench` needs them.
deps-bench:
	scripts/install-deps bench

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

# The extension module alone (the build places it in python/corvane): a third
# of the time of `build`, which also compiles every test and benchmark.
module: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS) --target _corvane

# A Ctrl-C while the demo runs reaches the demo alone: it takes the
# terminal's foreground for a process group of its own (make would otherwise
# get the SIGINT too and exit with 130 however cleanly the demo stopped),
# stops every process it started and exits 0, and so does make. `exec`: no
# shell stays between make and the demo.
demo: module
	exec env PYTHONPATH=python $(PYTHON) examples/demo.py

test: build
	$(MAKE) test-cpp test-python test-asan test-tsan test-release fuzz

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python: deps
	@if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then \
	  PYTHONPATH=python $(PYTHON) -m pytest -q $(PYTEST_JOBS) tests/python; \
	else echo "no Python tests yet"; fi

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then the extension's pytest suite with the module of that build: it goes
# into a copy of the package under $(BUILD_SAN)/python, and the interpreter
# (not built with ASan) runs with the gcc runtime preloaded and no leak
# report (CPython keeps its own objects until exit on purpose). libstdc++
# is preloaded too: the interpreter does not link it, and ASan must find
# its __cxa_throw when it starts or the first C++ exception aborts.
ASAN_RUNTIME = $(shell gcc -print-file-name=libasan.so) $(shell gcc -print-file-name=libstdc++.so)
test-asan: deps
	rm -rf $(BUILD_SAN)/python && mkdir -p $(BUILD_SAN)/python/corvane
	cp python/corvane/*.py $(BUILD_SAN)/python/corvane/
	cmake -S . -B $(BUILD_SAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug $(SAN_DEBUG) -DCORVANE_SANITIZE=ON \
	  -DCORVANE_BENCH=OFF -DCORVANE_PYTHON=ON -DCORVANE_MODULE_DIR=$(CURDIR)/$(BUILD_SAN)/python/corvane
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)
	LD_PRELOAD="$(ASAN_RUNTIME)" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  CORVANE_SANITIZED=1 PYTHONPATH=$(BUILD_SAN)/python $(PYTHON) -m pytest -q -p no:cacheprovider $(PYTEST_JOBS) tests/python

# The tests of what runs on several threads at once, under ThreadSanitizer:
# the runtime, the membership client, the registry (held beats, the sweep,
# pools reclaimed under concurrent beats) and the RPC transport (client,
# cancellation, server, blocking pool).
test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug $(SAN_DEBUG) -DCORVANE_TSAN=ON \
	  -DCORVANE_BENCH=OFF -DCORVANE_PYTHON=OFF
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target core_tests membership_tests membership_registry_tests registry_tests transport_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) \
	  -R '^(Core|Runtime|Notification|Deadline|RunUnless|Membership|WakeDescriptors|Registry|SweepTest|ReclaimTest|BudgetConcurrency|CancellationToken|TestService|Client|CallCancellation|RpcServer|BlockingPool)'

# The libraries and the extension module compiled as a Release build (-O3):
# g++ warns about other things at -O3 than at -O2, and warnings are errors.
# The module's sources are compiled but not linked, so python/corvane keeps
# the module the tests ran against. Tests and benchmarks are not built here.
RELEASE_LIBS := corvane_proto corvane_core corvane_net corvane_registry corvane_membership corvane_transport
test-release: deps
	cmake -S . -B $(BUILD_REL) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=OFF
	cmake --build $(BUILD_REL) -j $(JOBS) --target $(RELEASE_LIBS)
	ninja -C $(BUILD_REL) -j $(JOBS) $$(ninja -C $(BUILD_REL) -t targets all | \
	  sed -n 's|^\(src/python/CMakeFiles/_corvane\.dir/[^:]*\.o\): .*|\1|p')

# The C++ benchmarks, then the Python ones (bench/*.py) on Debian's
# interpreter with the package from this tree.
bench: build deps-bench
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done
	@for p in bench/*.py; do echo "== $$p"; PYTHONPATH=python $(PYTHON) $$p || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN) $(BUILD_REL)

# libFuzzer targets (clang, AddressSanitizer, UBSan) over the decoders, the
# frame reader and the registry's request path; see fuzz/run. Any finding
# fails the run. `fuzz` runs each target for 30 seconds, `fuzz-long` for 10
# minutes.
.PHONY: fuzz fuzz-long
fuzz: deps
	fuzz/run 30

fuzz-long: deps
	fuzz/run 600
