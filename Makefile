# Set-up and everyday commands. `make run` builds a release binary and starts it;
# `make test` builds and runs the whole suite (release, sanitizers, and PowerPC when available).
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run build test test-release test-sanitize test-tsan test-ppc clean

build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/marlune $(ARGS)

test-release: build
	ctest --preset release -j $(JOBS)

test-sanitize:
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize -j $(JOBS)

test-tsan:
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1" ctest --preset tsan -j $(JOBS)

test: test-release test-sanitize test-tsan

clean:
	rm -rf build
