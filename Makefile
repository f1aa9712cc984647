# The two entry points of the README, and the habits of the tree.
#   make run    installs what is needed, builds the programs and starts the panel
#   make test   installs what is needed, builds with sanitizers and runs every test
#   make test PRESET=ci   the same as CI (.ci/run): any compiler warning fails the build
#   make fuzz   runs every fuzz target for FUZZ_SECONDS each (fuzz/run)
JOBS ?= $(shell nproc)
# Most tests wait on programs, peers and clocks rather than compute, so twice
# as many run at once as there are CPUs.
TEST_JOBS ?= $(shell echo $$(($$(nproc) * 2)))
PRESET ?= debug
STATSLOG = build/$(PRESET)/ccache-stats.log

.PHONY: deps build release test run format lint lint-all clean

deps:
	scripts/install-deps

# The compiler cache's stats log is emptied first, so what is printed at the
# end is this build's own hit rate.
build: deps
	cmake --preset $(PRESET)
	rm -f $(STATSLOG)
	cmake --build --preset $(PRESET) -j $(JOBS)
	@if [ -s $(STATSLOG) ]; then echo "Compiler cache, this build:"; \
		CCACHE_STATSLOG=$(STATSLOG) ccache --show-log-stats | sed -n 's/^ *\(Hits\|Misses\):/  &/p'; fi

release: deps
	cmake --preset release -DMOXEL_TESTS=OFF
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset $(PRESET) -j $(TEST_JOBS)

.PHONY: fuzz
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

run: release
	scripts/run-panel

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

# The everyday build compiles files in batches, so its compile commands name
# the batches: the linter reads those of a folder configured file by file.
# clang-tidy 16 is the first of Debian's whose front end reads the standard
# library's std::expected; as in the fuzz build (fuzz/toolchain.cmake) it is
# told the concepts level the library asks for, and the standard is spelled
# the way it knows.
TIDY_ARGS = -extra-arg=-std=c++2b -extra-arg=-D__cpp_concepts=202002L -extra-arg=-Wno-macro-redefined
LINT_DIRS = agent|bench|cmake|cmd|fuzz|panel|pkg|services|tests|updater

# make lint       every check of .clang-tidy on the files changed since HEAD
lint:
	cmake --preset debug -B build/lint -DMOXEL_UNITY=OFF >/dev/null
	git diff --name-only HEAD -- '*.cpp' | xargs -r clang-tidy-16 -p build/lint $(TIDY_ARGS)

# make lint-all   the naming check on every file of the tree and the headers
# they include; fails on any name out of the rules. The other checks take
# several times as long, so they stay with the changed files. The fuzz
# targets compile only in their own build, whose commands are added to the
# linter's. Each message is printed once, however many files include it.
lint-all:
	cmake --preset debug -B build/lint -DMOXEL_UNITY=OFF >/dev/null
	cmake --preset fuzz -B build/lint-fuzz >/dev/null
	mkdir -p build/lint-all
	jq -s --arg fuzz "$(CURDIR)/fuzz/" '.[0] + [.[1][] | select(.file | startswith($$fuzz))]' \
		build/lint/compile_commands.json build/lint-fuzz/compile_commands.json > build/lint-all/compile_commands.json
	@echo "Naming check on every file, $(JOBS) at a time..."
	@run-clang-tidy-16 -p build/lint-all -j $(JOBS) -quiet -checks='-*,readability-identifier-naming' \
		$(TIDY_ARGS) '^$(CURDIR)/($(LINT_DIRS))/' > build/lint-all/log 2>&1; rc=$$?; \
		grep -E '(warning|error):' build/lint-all/log | sort -u; \
		if [ $$rc = 0 ]; then echo "Every name follows the rules."; fi; exit $$rc

clean:
	rm -rf build
