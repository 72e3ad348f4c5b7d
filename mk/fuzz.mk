# Fuzzing: `make fuzz` runs every libFuzzer target for FUZZ_SECONDS seconds,
# `make fuzz-check` for FUZZ_CHECK_SECONDS; the targets run side by side, and both
# fail when a target finds a crash. The targets are their own CMake project, built
# with clang++ into FUZZ_BUILD; new corpus entries stay in FUZZ_SCRATCH.
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 20
FUZZ_BUILD ?= build-fuzz
FUZZ_SCRATCH ?= $(FUZZ_BUILD)/scratch
FUZZ_CXX ?= clang++
JOBS ?= $(shell nproc)

.PHONY: fuzz fuzz-check fuzz-build

fuzz-build:
	@command -v $(FUZZ_CXX) >/dev/null || { echo "fuzz: $(FUZZ_CXX) is missing; run make deps" >&2; exit 1; }
	cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	tests/fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_SCRATCH)

# Without root make deps cannot install clang; the short pass then says so and is
# left out rather than failing the rest of make check.
fuzz-check:
	@if ! command -v $(FUZZ_CXX) >/dev/null && [ "$$(id -u)" -ne 0 ]; then \
	  echo "NOTE: $(FUZZ_CXX) is missing and cannot be installed without root: fuzzing skipped."; \
	else \
	  $(MAKE) fuzz-build && tests/fuzz/run_fuzz.sh $(FUZZ_BUILD) $(FUZZ_CHECK_SECONDS) $(FUZZ_SCRATCH); \
	fi
