# The two commands of the README, and the benchmark build.
BUILD_RELEASE := build/release
BUILD_TEST := build/asan
JOBS ?= $(shell nproc)

.PHONY: run test bench deps release clean

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: release
	./$(BUILD_RELEASE)/pellomar $(ARGS)

bench: release
	@echo "pellomar-bench: $(BUILD_RELEASE)/bench/pellomar-bench"

test: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLOMAR_SANITIZE=ON
	cmake --build $(BUILD_TEST) -j $(JOBS)
	scripts/run-tests $(BUILD_TEST)

clean:
	rm -rf build
