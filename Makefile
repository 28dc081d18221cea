# The targets of the README's commands (scripts/make installs make first).
#   make test     installs what is missing, builds, and runs every test
#   make run      installs what is missing, builds, and runs the agent on a bundled capture
#   make package  installs what is missing, builds the agent and its Debian package
BUILD ?= build
CXX ?= g++
JOBS ?= $(shell nproc)

.PHONY: setup setup-run setup-package package configure build test run bench clang-configure sanitize tsan fuzz lint format format-check clean

# Everything the tests, the benchmarks, the linters and CI use; setup-run
# only what building and running the agent does.
setup:
	sh scripts/setup test

setup-run:
	sh scripts/setup run

setup-package:
	sh scripts/setup package

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CXX) -DQB_TESTS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The agent and nothing else: the bundled run needs only the executable. A
# tree this target makes first leaves the tests out (their libraries may not
# be installed); `make test` turns them on later, and a tree that exists
# keeps its setting.
RUN_TREE = $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DQB_TESTS=OFF)
run: setup-run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CXX) $(RUN_TREE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target qb-ruruz-query
	/usr/bin/python3 scripts/run-bundled $(BUILD)/qb-ruruz-query

# The Debian package of the agent, in $(BUILD), checked by lintian: any
# error fails the target (its warnings and notes are printed).
package: setup-package
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(CXX) $(RUN_TREE) >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target qb-ruruz-query
	@deb=$$(sh scripts/package $(BUILD)/qb-ruruz-query $(BUILD)) && \
	  lintian --fail-on error "$$deb" && echo "package: $$deb"

# Every benchmark, each case for a moment only: this keeps them building and
# running, the figures mean nothing. Run a program alone for real figures.
BENCH_MIN_TIME ?= 0.01
bench: build
	@set -e; for b in $(BUILD)/bench/*_bench; do \
	  echo "== $$b"; \
	  QB_SOURCE_DIR=$(CURDIR) $$b --benchmark_min_time=$(BENCH_MIN_TIME) >$(BUILD)/bench.log 2>&1 \
	    || { cat $(BUILD)/bench.log; exit 1; }; \
	  cat $(BUILD)/bench.log; \
	  if grep -q "ERROR OCCURRED" $(BUILD)/bench.log; then echo "$$b: a benchmark could not run"; exit 1; fi; \
	done

# One clang tree serves three checks: clang-tidy reads its compile database
# (lint), its unit tests run under AddressSanitizer, UndefinedBehaviorSanitizer
# and LeakSanitizer (sanitize), and its fuzz targets carry the same
# sanitizers (fuzz). Libraries and test programs compile in unity batches.
CLANG_TREE = build-clang
clang-configure: setup
	cmake -S . -B $(CLANG_TREE) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DQB_FUZZ=ON -DQB_UNITY_BUILD=ON >/dev/null

# Unit tests again under the sanitizers, with leak detection at the exit of
# each test process. scripts/lsan.supp holds the few reports that are not
# leaks, each with its reason. The black-box suites run the agent against
# peers, the fixture check reads only committed files and the package check
# packages the g++ build: all three run once, in `make test`.
LSAN_SETTINGS = suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0
sanitize: clang-configure
	cmake --build $(CLANG_TREE) -j $(JOBS) --target qb_unit_tests
	cd $(CLANG_TREE) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="$(LSAN_SETTINGS)" \
	  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  -LE '^(blackbox|fixtures|package)$$'

# The unit tests of the threaded subsystems (runtime, the peer connections
# and uploaders, capture, decoder, the agent's loops) again under
# ThreadSanitizer. Each test carries its subsystem as a ctest label.
TSAN_SUBSYSTEMS = runtime service capture cassandra agent
tsan: setup
	cmake -S . -B build-tsan -G Ninja -DQB_TSAN=ON -DQB_BENCH=OFF -DQB_UNITY_BUILD=ON >/dev/null
	cmake --build build-tsan -j $(JOBS) --target $(foreach s,$(TSAN_SUBSYSTEMS),qb_$(s)_test)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	  ctest --output-on-failure -j $(JOBS) --timeout 900 \
	  -L '^($(subst $() ,|,$(TSAN_SUBSYSTEMS)))$$'

# Every fuzz target for FUZZ_SECONDS each, as many at once as there are
# processors.
FUZZ_SECONDS ?= 60
fuzz: clang-configure
	cmake --build $(CLANG_TREE) -j $(JOBS) --target fuzz_targets
	FUZZ_JOBS=$(JOBS) bash scripts/fuzz $(CLANG_TREE) $(FUZZ_SECONDS)

# clang-tidy with the checks of .clang-tidy over every C++ file of the project
# (sources, tests, benchmarks, fuzz targets); any finding fails. clang-tidy
# compiles each translation unit of the clang tree (a unity batch, or a file
# of its own) with clang and the build's flags (-Werror and the warning set),
# so this is also the clang build of the whole tree: a compiler warning is a
# finding too. Needs only a configured tree; nothing is built.
CLANG_TIDY ?= clang-tidy-14
RUN_CLANG_TIDY ?= run-clang-tidy-14
LINT_FILES ?= ^$(CURDIR)/((src|bench|tests)/|$(CLANG_TREE)/.*/Unity/)
lint: clang-configure
	@$(RUN_CLANG_TIDY) -clang-tidy-binary $(CLANG_TIDY) -p $(CLANG_TREE) -quiet -j $(JOBS) '$(LINT_FILES)' \
	  >$(CLANG_TREE)/tidy.raw 2>&1; rc=$$?; \
	  sed 's/\x1b\[[0-9;]*m//g' $(CLANG_TREE)/tidy.raw >$(CLANG_TREE)/tidy.log; \
	  if [ $$rc -ne 0 ] || grep -qE ': (warning|error):' $(CLANG_TREE)/tidy.log; then \
	    grep -vE '^($(CLANG_TIDY) |[0-9]+ (warning|error)s? .*generated\.$$)' $(CLANG_TREE)/tidy.log; \
	    echo "clang-tidy: findings above (all of them in $(CLANG_TREE)/tidy.log)"; exit 1; \
	  fi
	@echo "clang-tidy: no findings"

# Every C++ file of the tree in the house style (.clang-format); format-check
# lists the files that differ and fails, changing nothing.
CLANG_FORMAT ?= clang-format-14
SOURCES = $(shell git ls-files '*.cpp' '*.h')
format: setup
	$(CLANG_FORMAT) -i $(SOURCES)

format-check: setup
	@$(CLANG_FORMAT) --dry-run --Werror $(SOURCES)

clean:
	rm -rf $(BUILD) $(CLANG_TREE) build-tsan
