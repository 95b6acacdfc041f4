# Set-up and everyday commands. `make run` builds a release binary and starts it;
# `make test` builds and runs the whole suite (release, sanitizers with assertions on, and
# PowerPC when available).
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run build test test-release test-sanitize test-tsan test-ppc clean dtm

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
	ctest --preset tsan -j $(JOBS)

# PowerPC: both programs cross-built and their tests run under qemu, then cross-checked
# against the host build. Skipped, with a message, when the tools are missing.
PPC_TOOLS = powerpc-linux-gnu-g++ qemu-ppc
GTEST_SOURCE = /usr/src/googletest/CMakeLists.txt

test-ppc: build
	@missing=""; \
	for tool in $(PPC_TOOLS); do command -v $$tool >/dev/null || missing="$$missing $$tool"; done; \
	[ -f $(GTEST_SOURCE) ] || missing="$$missing $(GTEST_SOURCE)"; \
	if [ -n "$$missing" ]; then \
	    echo "PowerPC tests skipped: not installed:$$missing (see .ci/run)"; \
	else \
	    set -e; \
	    cmake --preset ppc >/dev/null; \
	    cmake --build --preset ppc -j $(JOBS); \
	    cmake --preset ppc-altivec >/dev/null; \
	    cmake --build --preset ppc-altivec -j $(JOBS); \
	    ctest --preset ppc -j $(JOBS); \
	    ctest --preset ppc-altivec -j $(JOBS); \
	fi

test: test-release test-sanitize test-tsan test-ppc

clean:
	rm -rf build

# Distance-to-mate tables: `make dtm OUT=<directory>` writes <material>.rtbm for every 3- and
# 4-piece table, one progress line per table. CHECK=1 then reads every file back through the
# engine's probes against the WDL tables of ../shared/data/tablebases, and plays the longest
# mates of every table over the protocol with the engine.
DTM_THREADS ?= 4
DTM_WDL ?= ../shared/data/tablebases

dtm:
	@[ -n "$(OUT)" ] || { echo "usage: make dtm OUT=<directory> [CHECK=1] [DTM_THREADS=n]"; exit 2; }
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target marlune_dtm
	mkdir -p "$(OUT)"
	./build/release/marlune_dtm -t $(DTM_THREADS) \
	    $(if $(CHECK),-w "$(DTM_WDL)" -c -e) "$(OUT)"
