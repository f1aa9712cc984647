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

.PHONY: deps build release test run format lint clean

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
lint:
	cmake --preset debug -B build/lint -DMOXEL_UNITY=OFF >/dev/null
	git diff --name-only HEAD -- '*.cpp' | xargs -r clang-tidy -p build/lint

clean:
	rm -rf build
