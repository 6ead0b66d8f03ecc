# make demo   installs what is missing, builds, runs the tool against the
#             built-in simulated server
# make test   installs what is missing (real FTP servers too), builds plain
#             and with ASan+UBSan, runs every test in both builds, the
#             threaded suites under TSan, and the TLS companion's suites
#             once more with the companion built on BoringSSL
# make bench  builds and runs the benchmarks
# make lint   clang-format check and clang-tidy over the sources, and the
#             layer check (scripts/check_layers.sh)
# make fuzz   builds the fuzz targets with clang, libFuzzer, ASan and UBSan
#             and runs each one for FUZZ_SECONDS on its committed corpus
#             (new inputs go to build-fuzz/corpus/, crashes to build-fuzz/)
# make install [PREFIX=/usr/local] [DESTDIR=...]
#             builds and installs headers, library, tool, pkg-config file
#             and CMake package
# make package  builds qnftpc_VERSION_ARCH.deb in the top folder
# make test-arm64  cross-builds for aarch64 and runs the unit, simulated
#             and real server suites under qemu-user (also part of make test)
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup setup-servers setup-fuzz build build-asan build-tsan build-boringssl build-fuzz test test-plain test-asan test-tsan test-boringssl demo bench fuzz lint clean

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

test-plain: setup-servers setup-package build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: setup-servers build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The suites where several threads list and read at once, under
# ThreadSanitizer.
TSAN_TESTS = engine_test|stop_test|tls_stop_test|fake_e2e_test|handler_fake_test|host_test|tls_test|thread_test|real_thread_real_test

build-tsan: setup
	cmake -S . -B build-tsan -G Ninja -DQNFTPC_WERROR=ON -DQNFTPC_TSAN=ON \
	  -DQNFTPC_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) >/dev/null
	cmake --build build-tsan -j $(JOBS)

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -R '^($(TSAN_TESTS))$$'

# The TLS companion on Android's TLS library (Debian's
# android-libboringssl-dev): the library, its unit suite and its
# real-server suite.
BORINGSSL_TARGETS = qnftpc_tls tls_test tls_stop_test real_tls_real_test

build-boringssl: setup
	cmake -S . -B build-boringssl -G Ninja -DQNFTPC_WERROR=ON \
	  -DQNFTPC_TLS_BORINGSSL=ON -DQNFTPC_BENCH=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build build-boringssl -j $(JOBS) --target $(BORINGSSL_TARGETS)

test-boringssl: setup-servers build-boringssl
	cd build-boringssl && ctest --output-on-failure -j $(JOBS) \
	  -R '^(tls_test|tls_stop_test|real_tls_real_test|tls_exported_symbols)$$'

test: test-plain test-asan test-tsan test-boringssl test-arm64

demo: build
	./build/qnftpc demo

bench: setup-servers setup-package build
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

LINT_FILES = $(filter-out src/base/qnftpc_gbk_table.h,$(wildcard src/*/*.cc src/*.h src/*/*.h \
  include/*.h tests/*.cc tests/*.c tests/support/*.cc tests/support/*.h \
  tests/real/*.cc tools/*.cc tools/*.h bench/*.cc fuzz/*.cc fuzz/*.h))

lint: build
	clang-format --dry-run --Werror $(LINT_FILES)
	ls src/*/*.cc | xargs -P $(JOBS) -n 1 clang-tidy -p build --quiet \
	  --warnings-as-errors='*' >build/tidy.log 2>&1 || \
	  { grep -v 'warnings generated' build/tidy.log; exit 1; }
	bash scripts/check_layers.sh build

# ---- install, package, arm64 ----
.PHONY: setup-package setup-arm64 install package build-arm64 test-arm64
PREFIX ?= /usr/local
LINT_FILES += $(wildcard examples/*.c examples/*.h tests/install/*.c \
  tests/players/*.cc)

setup-package:
	@bash scripts/setup.sh package

setup-arm64:
	@bash scripts/setup.sh arm64

install: build
	cmake --install build --prefix $(PREFIX)

package: setup-package build
	rm -rf build/package
	cpack --config build/CPackConfig.cmake -B build/package >/dev/null
	cp build/package/qnftpc_*.deb .
	@ls qnftpc_*.deb

build-arm64: setup setup-arm64
	cmake -S . -B build-arm64 -G Ninja -DQNFTPC_WERROR=ON -DQNFTPC_BENCH=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake $(CMAKE_FLAGS) >/dev/null
	cmake --build build-arm64 -j $(JOBS)

# Under qemu-user without binfmt_misc an arm64 process cannot start another
# arm64 program: leave out the tests that run one (the tool's suite, the
# trace switch). The real servers are native programs and start fine.
ARM64_SKIP = tool_test

test-arm64: build-arm64
	cd build-arm64 && GTEST_FILTER=-TraceSwitch.FollowsTheFirstCharacter \
	  ctest --output-on-failure -j $(JOBS) -E '^($(ARM64_SKIP))$$'

clean:
	rm -rf build build-asan build-tsan build-boringssl build-fuzz build-arm64
