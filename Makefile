# The two entry points of the README, and the habits of the tree.
#   make run    installs what is needed, builds the programs and starts the panel
#   make test   installs what is needed, builds with sanitizers and runs every test
#   make fuzz   runs every fuzz target for FUZZ_SECONDS each (fuzz/run)
JOBS ?= $(shell nproc)

.PHONY: deps build release test run format lint clean

deps:
	scripts/install-deps

build: deps
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

release: deps
	cmake --preset release -DMOXEL_TESTS=OFF
	cmake --build --preset release -j $(JOBS)

test: build
	ctest --preset debug -j $(JOBS)

.PHONY: fuzz
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

run: release
	scripts/run-panel

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

lint:
	git diff --name-only HEAD -- '*.cpp' | xargs -r clang-tidy -p build/debug

clean:
	rm -rf build
