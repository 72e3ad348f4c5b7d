# Front door: `make` builds, `make check` installs what is missing, builds a normal
# and a sanitizer build, runs every test of both, and fuzzes each parser briefly.
JOBS ?= $(shell nproc)
CTEST_FLAGS ?= --output-on-failure -j $(JOBS)

.PHONY: all build asan check deps test test-asan clean

all: build

build:
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

asan:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DHOPSCAN_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

deps:
	tools/install-deps

test: build
	cd build && ctest $(CTEST_FLAGS)

test-asan: asan
	cd build-asan && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest $(CTEST_FLAGS)

check: deps
	@if [ "$$(id -u)" -ne 0 ]; then echo "NOTE: not root: the end-to-end tests need root (network namespaces, raw sockets) and are skipped."; fi
	$(MAKE) build asan
	$(MAKE) test test-asan
	$(MAKE) fuzz-check

clean:
	rm -rf build build-asan

# Further front-door targets (install, packaging, demo, fuzzing, benchmarks) live in mk/.
-include mk/*.mk
