# Set-up and everyday commands. `make run` builds a release binary and starts it;
# `make test` builds and runs the whole suite (release, sanitizers with assertions on, and
# PowerPC when available).
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run build test test-release test-sanitize test-tsan test-ppc clean network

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

# The network pipeline: self-play data, training, export and verification (see README).
# Data and checkpoints stay in NET_DIR, outside the repository; a later run continues the data
# directory and the training there. Needs /usr/bin/python3 with python3-torch and python3-numpy.
NET_DIR ?= $(HOME)/.cache/marlune-network
NET_WORKERS ?= $(shell nproc)
NET_DEPTH ?= 8
NET_POSITIONS ?= $(shell echo $$(( $(NET_WORKERS) * 4500000 )))
NET_EPOCHS ?= 4
NET_QUANT_EPOCHS ?= 1
NET_THREADS ?= $(NET_WORKERS)
NET_NAME ?= marlune-net1
NET_TRAIN_ARGS ?=
NET_DATA = $(NET_DIR)/data-depth$(NET_DEPTH)
NET_WORK = $(NET_DIR)/train-depth$(NET_DEPTH)
PYTHON = /usr/bin/python3

network: build
	cmake --build --preset release -j $(JOBS) --target marlune_datagen marlune_features
	@mkdir -p $(NET_DIR)
	./build/release/marlune_datagen $(NET_DATA) positions $(NET_POSITIONS) \
	    workers $(NET_WORKERS) depth $(NET_DEPTH)
	$(PYTHON) tools/train_network.py --data $(NET_DATA) --work $(NET_WORK) \
	    --features build/release/libmarlune_features.so --epochs $(NET_EPOCHS) \
	    --quant-epochs $(NET_QUANT_EPOCHS) --threads $(NET_THREADS) $(NET_TRAIN_ARGS)
	$(PYTHON) tools/export_network.py $(NET_WORK)/checkpoint.pt $(NET_DIR)/$(NET_NAME).nnue \
	    --name $(NET_NAME) --depth $(NET_DEPTH)
	$(PYTHON) tools/check_network.py $(NET_WORK)/checkpoint.pt $(NET_DIR)/$(NET_NAME).nnue \
	    build/release/marlune $(NET_DATA) build/release/libmarlune_features.so
	@echo "network: $(NET_DIR)/$(NET_NAME).nnue (loss plot $(NET_WORK)/loss.svg);" \
	    "copy it to nets/ to ship it"
