# The two commands of the README, and the benchmark build. Runs from here
# never send the install ping (DO_NOT_TRACK=1).
# `make run` installs and builds what the program needs, nothing more;
# `make test` and `make bench` add the test packages and build the rest.
BUILD_RELEASE := build/release
BUILD_TEST := build/asan
JOBS ?= $(shell nproc)

.PHONY: run test bench deps deps-test release release-config lint clean

deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps test

release-config: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release

release: deps-test release-config
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: release-config
	cmake --build $(BUILD_RELEASE) --target pellomar -j $(JOBS)
	DO_NOT_TRACK=1 ./$(BUILD_RELEASE)/pellomar $(ARGS)

bench: release
	@echo "pellomar-bench: $(BUILD_RELEASE)/bench/pellomar-bench"

# The test build treats every warning as an error. A second pass runs the
# tests again on the optimised build, which is what users run: a figure that
# differs between the two builds fails here.
test: deps-test
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOMAR_SANITIZE=ON -DPELLOMAR_WERROR=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	DO_NOT_TRACK=1 scripts/run-tests $(BUILD_TEST)
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLOMAR_WERROR=ON
	cmake --build $(BUILD_RELEASE) -j $(JOBS)
	DO_NOT_TRACK=1 scripts/run-tests $(BUILD_RELEASE)

# Format and lint checks over the tree; not part of make test (which runs
# the thread-safety analysis on its own). clang-tidy
# and clang's thread-safety analysis read the test build's compile commands,
# and any finding fails the target. Windows-only sources (*_win.cpp) have no
# compile command here and are skipped.
LINT_SOURCES = git ls-files '*.cpp' '*.h'
lint:
	@scripts/install-deps lint
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOMAR_SANITIZE=ON -DPELLOMAR_WERROR=ON
	$(LINT_SOURCES) | xargs clang-format --dry-run --Werror
	$(LINT_SOURCES) | grep '\.cpp$$' | grep -v '_win\.cpp$$' | xargs -P $(JOBS) -n 4 clang-tidy-16 -p $(BUILD_TEST) --quiet --warnings-as-errors='*'
	JOBS=$(JOBS) scripts/check-thread-safety $(BUILD_TEST)

clean:
	rm -rf build
