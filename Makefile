# make demo   installs what is missing, builds, runs the tool against the
#             built-in simulated server
# make test   installs what is missing (real FTP servers too), builds plain
#             and with ASan+UBSan, runs every test in both builds
# make bench  builds and runs the benchmarks
# make lint   clang-format check and clang-tidy over the sources
# make fuzz   builds the fuzz targets with clang, libFuzzer, ASan and UBSan
#             and runs each one for FUZZ_SECONDS on its committed corpus
#             (new inputs go to build-fuzz/corpus/, crashes to build-fuzz/)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup setup-servers setup-fuzz build build-asan build-tsan build-fuzz test test-plain test-asan test-tsan demo bench fuzz lint clean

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

FUZZ_SECONDS ?= 60
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cc,%,$(wildcard fuzz/*_fuzz.cc))

setup-fuzz:
	@bash scripts/setup.sh fuzz

build-fuzz: setup-fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQNFTPC_FUZZ=ON \
	  -DQNFTPC_SANITIZE=ON -DQNFTPC_TESTS=OFF -DQNFTPC_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  mkdir -p build-fuzz/corpus/$$t; \
	  build-fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 \
	    -artifact_prefix=build-fuzz/$$t- build-fuzz/corpus/$$t \
	    fuzz/corpus/$$t || exit 1; \
	done

LINT_FILES = $(filter-out src/qnftpc_gbk_table.h,$(wildcard src/*.cc src/*.h \
  include/*.h tests/*.cc tests/*.c tests/support/*.cc tests/support/*.h \
  tests/real/*.cc tools/*.cc tools/*.h bench/*.cc fuzz/*.cc fuzz/*.h))

lint: build
	clang-format --dry-run --Werror $(LINT_FILES)
	ls src/*.cc | xargs -P $(JOBS) -n 1 clang-tidy -p build --quiet \
	  --warnings-as-errors='*' >build/tidy.log 2>&1 || \
	  { grep -v 'warnings generated' build/tidy.log; exit 1; }

clean:
	rm -rf build build-asan build-tsan build-fuzz
