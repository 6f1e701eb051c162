# Front door. `make demo` and `make test` do all set-up on a fresh Debian 12 machine.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test run demo page-test lint-page clean format bench bench-window package \
        sanitize tsan fuzz fuzz-build fuzz-regress fuzz-merge fuzz-seeds ci ci-test ci-asan

all: build

deps:
	@./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS); \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(TARGETS),--target $(TARGETS))

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_FLAGS)

run: build
	$(BUILD_DIR)/gui/quillon-gui

demo: build
	@if [ ! -x scripts/demo.sh ]; then echo "make demo: the simulator is not built yet"; exit 1; fi
	./scripts/demo.sh $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The real window under load (Xvfb, a private keyring, WebKitWebDriver): quote to DOM and
# to screen, CPU and memory of the app and its WebKit processes. Not part of `make test`.
# BENCH_WINDOW_FLAGS e.g. "--seconds 60 --runs quotes-2000x500 --nice -10".
bench-window:
	$(MAKE) build TARGETS="quillon-gui window_feed"
	./scripts/with-keyring.sh xvfb-run -a python3 bench/window/bench_window.py --build $(BUILD_DIR) $(BENCH_WINDOW_FLAGS)

# The Debian package, in $(BUILD_DIR)/.
package: build
	cd $(BUILD_DIR) && cpack -G DEB

# Every C++ file of ours (.clang-format); format-check changes nothing and fails on a
# file that format would change.
FORMAT_FILES = $(shell find core gui tools tests bench -name node_modules -prune -o \
  \( -name '*.cpp' -o -name '*.h' \) -print)
format:
	clang-format -i $(FORMAT_FILES)

format-check:
	@clang-format --dry-run -Werror $(FORMAT_FILES) && echo "format-check: $(words $(FORMAT_FILES)) files as make format writes them"

# ESLint over the page's modules (installing the pinned ESLint into gui/page/node_modules
# when missing or older than the lock file), then the check that no two modules import
# each other in a circle. make test runs it too, as the ctest test page_lint.
lint-page:
	./gui/page/lint.sh

# clang-tidy with .clang-tidy's checks over every source of core/, gui/ and tools/, from
# $(BUILD_DIR)'s compile commands; any finding fails.
tidy: build
	run-clang-tidy -p $(BUILD_DIR) -j $(JOBS) -quiet '^$(CURDIR)/(core|gui|tools)/.*\.cpp$$'

clean:
	rm -rf $(BUILD_DIR)

# --- Sanitizers -----------------------------------------------------------------------
# Every finding aborts the test that made it; reports carry whole stacks.
SANITIZER_DIR := $(CURDIR)/cmake/sanitizers
ASAN_ENV := ASAN_OPTIONS=detect_stack_use_after_return=1:strict_string_checks=1:detect_leaks=1 \
            UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(SANITIZER_DIR)/ubsan.supp \
            LSAN_OPTIONS=suppressions=$(SANITIZER_DIR)/lsan.supp:print_suppressions=0
TSAN_ENV := TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$(SANITIZER_DIR)/tsan.supp

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer. -O1 with line
# tables only: the sanitizers' usual level, and stacks keep file:line, at a fraction
# of the compile time of full debug information.
ASAN_BUILD_FLAGS := -DQUILLON_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  '-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG' '-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG'
sanitize:
	$(ASAN_ENV) $(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="$(ASAN_BUILD_FLAGS) $(CMAKE_FLAGS)"

# The threaded parts under ThreadSanitizer: the event channel, the pump and the journal,
# both adapters' stream threads, the TWS client, and the simulators serving them.
TSAN_TARGETS := core_tests gui_tests dxtrade_adapter_tests ibkr_tests tws_sim_tests dxtrade_sim_test
TSAN_TESTS := ^(Channel|gui\.(SessionTest|SessionController|PostToMain|Journal|PageEventQueue|Lanes|Live)|DxAdapter|DxtradeSim|ibkr\.(IbkrAdapter|Tws[A-Za-z]*)|tws_sim\.TwsSim)\.
tsan:
	$(TSAN_ENV) $(MAKE) test BUILD_DIR=build-tsan TARGETS="$(TSAN_TARGETS)" \
	  CMAKE_FLAGS="-DQUILLON_TSAN=ON -DQUILLON_BUILD_BENCH=OFF $(CMAKE_FLAGS)" \
	  CTEST_FLAGS="-R '$(TSAN_TESTS)'"

# --- Fuzzing (libFuzzer, clang) ---------------------------------------------------------
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 180
# "undefined" alone for long campaigns (faster); their corpus is then replayed under
# ASan and UBSan by fuzz-replay.
FUZZ_SANITIZERS ?= address,undefined
FUZZ_TARGETS = $(patsubst tests/fuzz/corpus/%,%,$(wildcard tests/fuzz/corpus/*))

fuzz-build: deps
	@if [ ! -f $(FUZZ_DIR)/build.ninja ]; then \
	  CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DQUILLON_FUZZ=ON \
	    -DQUILLON_FUZZ_SANITIZERS=$(FUZZ_SANITIZERS) -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=OFF; \
	fi
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

# Each target for FUZZ_SECONDS, starting from its committed corpus. New inputs collect in
# $(FUZZ_DIR)/corpus/<target>, crashers in $(FUZZ_DIR)/crashes/<target>/ (never in the
# committed corpus until the fault is mended).
fuzz: fuzz-build
	@set -e; for t in $(FUZZ_TARGETS); do \
	  exe=$(FUZZ_DIR)/tests/fuzz/fuzz_$$t; [ -x $$exe ] || continue; \
	  mkdir -p $(FUZZ_DIR)/corpus/$$t $(FUZZ_DIR)/crashes/$$t; \
	  dict=tests/fuzz/$$t.dict; \
	  echo "== fuzz $$t for $(FUZZ_SECONDS) s"; \
	  $$exe -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_DIR)/crashes/$$t/ $$( [ -f $$dict ] && echo -dict=$$dict ) \
	    $(FUZZ_DIR)/corpus/$$t tests/fuzz/corpus/$$t 2>&1 | tee $(FUZZ_DIR)/fuzz-$$t.log \
	    | grep -E '^(stat::|#[0-9]+ *DONE|==[0-9]+==|SUMMARY|artifact_prefix)' || true; \
	done; \
	crashes=$$(find $(FUZZ_DIR)/crashes -type f | wc -l); \
	echo "fuzz: $$crashes crashing input(s) in $(FUZZ_DIR)/crashes"; [ $$crashes -eq 0 ]

# Adds the inputs that reach new code to the committed corpus (run after make fuzz).
# Only new edges count (-use_counters=0): with hit counts every campaign would add
# hundreds of near-copies.
fuzz-merge: fuzz-build
	@for t in $(FUZZ_TARGETS); do \
	  $(FUZZ_DIR)/tests/fuzz/fuzz_$$t -merge=1 -use_counters=0 \
	    tests/fuzz/corpus/$$t $(FUZZ_DIR)/corpus/$$t; \
	done

# Replays every input a campaign kept ($(FUZZ_DIR)/corpus) under ASan and UBSan, in
# $(FUZZ_ASAN_DIR): for campaigns run without ASan (FUZZ_SANITIZERS=undefined).
FUZZ_ASAN_DIR ?= build-fuzz-asan
fuzz-replay:
	$(MAKE) fuzz-build FUZZ_DIR=$(FUZZ_ASAN_DIR) FUZZ_SANITIZERS=address,undefined
	@set -e; for t in $(FUZZ_TARGETS); do \
	  [ -d $(FUZZ_DIR)/corpus/$$t ] || continue; \
	  echo "== replay $$t: $$(ls $(FUZZ_DIR)/corpus/$$t | wc -l) inputs"; \
	  $(FUZZ_ASAN_DIR)/tests/fuzz/fuzz_$$t -runs=0 $(FUZZ_DIR)/corpus/$$t > $(FUZZ_DIR)/replay-$$t.log 2>&1 \
	    || { tail -30 $(FUZZ_DIR)/replay-$$t.log; exit 1; }; \
	  tail -1 $(FUZZ_DIR)/replay-$$t.log; \
	done

# Every target over its committed corpus once, in $(BUILD_DIR) (under ASan and UBSan
# when that build is a sanitizer build).
fuzz-regress:
	$(MAKE) test TARGETS=fuzz_targets CTEST_FLAGS="-L fuzz"

# Records seed inputs from the simulated servers into the committed corpus.
fuzz-seeds:
	$(MAKE) build TARGETS="fuzz_record_seeds fuzz_record_tws_seeds"
	$(BUILD_DIR)/tests/fuzz/fuzz_record_seeds tests/fuzz/corpus
	$(BUILD_DIR)/tests/fuzz/fuzz_record_tws_seeds tests/fuzz/corpus

# --- Continuous integration -------------------------------------------------------------
# The unit, simulator and adapter tests (everything without the GTK shell and the page)
# and the fuzz regression, under ASan and UBSan, in a build of only what they need
# (the same compiler flags as make sanitize, so either reuses the other's cache).
CI_ASAN_DIR ?= build-ci-asan
CI_ASAN_FLAGS := $(ASAN_BUILD_FLAGS) -DQUILLON_BUILD_GUI=OFF -DQUILLON_BUILD_BENCH=OFF
ci-asan:
	$(ASAN_ENV) $(MAKE) test BUILD_DIR=$(CI_ASAN_DIR) CMAKE_FLAGS="$(CI_ASAN_FLAGS) $(CMAKE_FLAGS)" \
	  CTEST_FLAGS="-E '^page_'"

ci-test: test

ci: ci-test ci-asan
