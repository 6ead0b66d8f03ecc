# make demo   installs what is missing, builds, runs the tool against the
#             built-in simulated server
# make test   installs what is missing (real FTP servers too), builds plain
#             and with ASan+UBSan, runs every test in both builds
# make bench  builds and runs the benchmarks
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup setup-servers build build-asan build-tsan test test-plain test-asan test-tsan demo bench clean

all: build

setup:
	@bash scripts/setup.sh

setup-servers:
	@bash scripts/setup.sh servers

build: setup
	cmake -S . -B build -G Ninja -DQNFTPC_WERROR=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build -j $(JOBS)

build-asan: setup
	cmake -S . -B build-asan -G Ninja -DQNFTPC_WERROR=ON -DQNFTPC_SANITIZE=ON \
	  -DQNFTPC_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	cmake --build build-asan -j $(JOBS)

test-plain: setup-servers build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: setup-servers build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The suites where several threads list and read at once, under
# ThreadSanitizer.
TSAN_TESTS = engine_test|fake_e2e_test|handler_fake_test|host_test

build-tsan: setup
	cmake -S . -B build-tsan -G Ninja -DQNFTPC_WERROR=ON -DQNFTPC_TSAN=ON \
	  -DQNFTPC_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -R '^($(TSAN_TESTS))$$'

test: test-plain test-asan test-tsan

demo: build
	./build/qnftpc demo

bench: build
	@for b in build/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build build-asan build-tsan
