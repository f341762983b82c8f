# The README's two commands: `make demo` and `make test`.
# Every Python step runs on Debian's interpreter, which has python3-pytest and
# python3-msgpack; the python3 first on PATH may be another one.
PYTHON     := /usr/bin/python3
BUILD      := build
BUILD_SAN  := build-asan
BUILD_TSAN := build-tsan
JOBS       := $(shell nproc)
CMAKE_ARGS := -G Ninja -DPython3_EXECUTABLE=$(PYTHON)

.PHONY: deps build demo test test-cpp test-python test-asan test-tsan bench clean

deps:
	scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	PYTHONPATH=python $(PYTHON) examples/demo.py

test: build
	$(MAKE) test-cpp test-python test-asan test-tsan fuzz

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-python:
	@if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then \
	  PYTHONPATH=python CORVANE_BUILD=$(BUILD) $(PYTHON) -m pytest -q tests/python; \
	else echo "no Python tests yet"; fi

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(BUILD_SAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
	  -DCORVANE_BENCH=OFF -DCORVANE_PYTHON=OFF
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD_SAN) --output-on-failure -j $(JOBS)

# The runtime and membership-client tests under ThreadSanitizer.
test-tsan: deps
	cmake -S . -B $(BUILD_TSAN) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Debug -DCORVANE_TSAN=ON \
	  -DCORVANE_BENCH=OFF -DCORVANE_PYTHON=OFF
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target core_tests membership_tests membership_registry_tests transport_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(JOBS) -R '^(Core|Runtime|Notification|Deadline|Membership|BudgetConcurrency|ConnectionStateConcurrency|CancellationToken|TestService|Client|CallCancellation)'

bench: build
	@for b in $(BUILD)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_TSAN)

# libFuzzer targets (clang, AddressSanitizer, UBSan) over the decoders, the
# frame reader and the registry's request path; see fuzz/run. Any finding
# fails the run. `fuzz` runs each target for 30 seconds, `fuzz-long` for 10
# minutes.
.PHONY: fuzz fuzz-long
fuzz: deps
	fuzz/run 30

fuzz-long: deps
	fuzz/run 600
