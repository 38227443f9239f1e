# The two commands of the README: `make run` and `make test`. Everything else is a step of them.
JOBS ?= $(shell nproc)

.PHONY: all setup build run test test-dev test-asan test-tsan test-ui bench format clean

all: build

setup:
	./scripts/setup

build: setup
	cmake --preset dev
	cmake --build --preset dev -j$(JOBS)

run: setup
	cmake --preset release
	cmake --build --preset release -j$(JOBS)
	./build/release/kavro

test: setup test-dev test-asan test-tsan test-ui

test-dev:
	cmake --preset dev
	cmake --build --preset dev -j$(JOBS)
	ctest --preset dev -j$(JOBS)

test-asan:
	cmake --preset asan
	cmake --build --preset asan -j$(JOBS)
	ctest --preset asan -j$(JOBS)

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j$(JOBS)
	ctest --preset tsan -j$(JOBS)

test-ui:
	@if [ -f ui/package.json ]; then cd ui && npm test; fi

bench: setup
	cmake --preset release
	cmake --build --preset release -j$(JOBS)
	./scripts/bench build/release

format:
	find src tests bench app -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf build dist
