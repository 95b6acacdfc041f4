# Set-up and everyday commands. `make run` builds the release program and starts it;
# `make test` builds and runs the whole suite (release, sanitizers with assertions on, and
# PowerPC). Both first install what the machine lacks (tools/setup/install-deps.sh; silent
# when nothing is).
JOBS ?= $(shell nproc)
ARGS ?=
# PPC=no leaves the PowerPC builds and their set-up out of `make test`.
PPC ?= yes
# WERROR=ON makes every warning an error (.ci/run sets it).
WERROR ?= OFF
CMAKE_ARGS = -DMARLUNE_WERROR=$(WERROR)
PREFIX ?= /usr/local
DESTDIR ?=
BINDIR ?= $(PREFIX)/bin
DATADIR ?= $(PREFIX)/share/marlune
MANDIR ?= $(PREFIX)/share/man/man6
DOCDIR ?= $(PREFIX)/share/doc/marlune
NETS = $(wildcard nets/*.nnue)
# A PowerPC host builds the AltiVec program beside the scalar one.
ALTIVEC := $(if $(filter ppc% powerpc%,$(shell uname -m)),yes,no)
# The version number, set once in CMakeLists.txt.
VERSION := $(shell sed -n 's/^project.marlune VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

# No "Entering directory" lines from the builds' own make; a failing stage of a pipe fails.
MAKEFLAGS += --no-print-directory
SHELL = /bin/bash
.SHELLFLAGS = -o pipefail -c

.PHONY: run engine build test test-release test-sanitize test-tsan test-ppc clean dtm
.PHONY: network network-refine network-scratch network-check network-python setup install
.PHONY: uninstall deb
.PHONY: openings network-datagen network-heldout network-data network-data-hosts

# What the set-up step checks for; the value of the target asked for holds for everything it
# depends on, so `make test` checks for the PowerPC tools before it builds anything.
SETUP_NEEDS = host
test test-ppc: SETUP_NEEDS = host $(if $(filter no,$(PPC)),,ppc)
deb: SETUP_NEEDS = host deb

setup:
	@tools/setup/install-deps.sh $(SETUP_NEEDS)

# The program alone (`make run`, `make install`), quietly: only compiler lines and errors show.
QUIET_BUILD = sed -u -e '/] Built target /d'
engine: setup
	@cmake --preset release $(CMAKE_ARGS) >/dev/null
	@cmake --build --preset release -j $(JOBS) --target marlune | $(QUIET_BUILD)
ifeq ($(ALTIVEC),yes)
	@cmake --preset release-altivec $(CMAKE_ARGS) >/dev/null
	@cmake --build --preset release-altivec -j $(JOBS) --target marlune-altivec | $(QUIET_BUILD)
endif

# Everything of the release build: the program, its tests and the tools.
build: setup
	cmake --preset release $(CMAKE_ARGS) >/dev/null
	cmake --build --preset release -j $(JOBS)
ifeq ($(ALTIVEC),yes)
	cmake --preset release-altivec $(CMAKE_ARGS) >/dev/null
	cmake --build --preset release-altivec -j $(JOBS)
endif

run: engine
	@./build/release/marlune $(ARGS)

test-release: build
	ctest --preset release -j $(JOBS)

test-sanitize: setup
	cmake --preset sanitize $(CMAKE_ARGS) >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset sanitize -j $(JOBS)

test-tsan: setup
	cmake --preset tsan $(CMAKE_ARGS) >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# PowerPC: both programs cross-built and their tests run under qemu, then cross-checked
# against the host build.
test-ppc: build
ifeq ($(PPC),no)
	@echo "PowerPC tests skipped (PPC=no)"
else
	cmake --preset ppc $(CMAKE_ARGS) >/dev/null
	cmake --build --preset ppc -j $(JOBS)
	cmake --preset ppc-altivec $(CMAKE_ARGS) >/dev/null
	cmake --build --preset ppc-altivec -j $(JOBS)
	ctest --preset ppc -j $(JOBS)
	ctest --preset ppc-altivec -j $(JOBS)
endif

test: test-release test-sanitize test-tsan test-ppc

# The program in BINDIR, the shipped networks in DATADIR (where the program looks for them:
# ../share/marlune or ../share/games/marlune beside it), the manual page and the README.
# DESTDIR stages the files for a package. DATADIR/installed.txt lists what was installed and
# the directories made for it, which `make uninstall` removes again.
INSTALL_VARS = DESTDIR="$(DESTDIR)" BINDIR="$(BINDIR)" DATADIR="$(DATADIR)" MANDIR="$(MANDIR)" \
    DOCDIR="$(DOCDIR)" NETS="$(NETS)" MANPAGE=doc/marlune.6 DOCS=README.md \
    PROGRAMS="build/release/marlune $(if $(filter yes,$(ALTIVEC)),build/release-altivec/marlune-altivec)"

install: engine
	@$(INSTALL_VARS) tools/setup/install.sh install

uninstall:
	@$(INSTALL_VARS) tools/setup/install.sh uninstall

# The Debian package (debian/), made by dpkg-buildpackage in a copy of the tree under build/deb
# (where the .deb lands) and checked by lintian: the program in /usr/games, its networks in
# /usr/share/games/marlune, the manual page, copyright and changelog.
deb: setup
	@v=$$(dpkg-parsechangelog -l debian/changelog -S Version); [ "$$v" = "$(VERSION)" ] || \
	    { echo "make deb: debian/changelog is at $$v, the project at $(VERSION):" \
	        "add an entry (dch -v $(VERSION))"; exit 1; }
	@rm -rf build/deb && mkdir -p build/deb/marlune-$(VERSION)
	@tar -c --exclude=./build --exclude=./.git . | tar -x -C build/deb/marlune-$(VERSION)
	cd build/deb/marlune-$(VERSION) && dpkg-buildpackage -b -us -uc -j$(JOBS) >../build.log 2>&1 \
	    || { cat ../build.log; exit 1; }
	lintian --fail-on error build/deb/marlune_$(VERSION)_*.changes
	@echo "deb:" $$(ls build/deb/*.deb | grep -v dbgsym) "(build log build/deb/build.log)"

clean:
	rm -rf build

# Distance-to-mate tables: `make dtm OUT=<directory>` writes <material>.rtbm for every 3- and
# 4-piece table, one progress line per table. CHECK=1 then reads every file back through the
# engine's probes against the WDL tables of tests/data/tablebases, and plays the longest
# mates of every table over the protocol with the engine.
DTM_THREADS ?= 4
DTM_WDL ?= tests/data/tablebases

dtm: setup
	@[ -n "$(OUT)" ] || { echo "usage: make dtm OUT=<directory> [CHECK=1] [DTM_THREADS=n]"; exit 2; }
	cmake --preset release $(CMAKE_ARGS) >/dev/null
	cmake --build --preset release -j $(JOBS) --target marlune_dtm
	mkdir -p "$(OUT)"
	./build/release/marlune_dtm --out "$(OUT)" --threads $(DTM_THREADS) \
	    $(if $(CHECK),--wdl "$(DTM_WDL)" --check --play)

# The network pipeline: self-play data, training, export and verification (see README).
# Data and checkpoints stay in NET_DIR, outside the repository; a later run continues the data
# directory and the training there. Needs /usr/bin/python3 with python3-torch and python3-numpy.
NET_DIR ?= $(HOME)/.cache/marlune-network
NET_WORKERS ?= $(shell nproc)
NET_DEPTH ?= 8
NET_POSITIONS ?= $(shell echo $$(( $(NET_WORKERS) * 2700000 )))
NET_EPOCHS ?= 4
NET_QUANT_EPOCHS ?= 1
NET_THREADS ?= $(NET_WORKERS)
# The new network's name: its own, so that it is never taken for the shipped one.
NET_NAME ?= marlune-new
NET_TRAIN_ARGS ?=
NET_OPENINGS ?=
NET_DATA = $(NET_DIR)/data-depth$(NET_DEPTH)
NET_WORK = $(NET_DIR)/train-depth$(NET_DEPTH)
# Second stage: deeper self-play from book lines, and the first network refined on it.
NET_BOOK ?= ../shared/data/books/general.bin
NET_FINE_DEPTH ?= 10
NET_FINE_POSITIONS ?= $(shell echo $$(( $(NET_WORKERS) * 1300000 )))
NET_FINE_EPOCHS ?= 2
NET_FINE_TRAIN_ARGS ?= --lr 2e-4 --lr-decay 0.5 --lam 0.7
NET_FINE_DATA = $(NET_DIR)/data-depth$(NET_FINE_DEPTH)-book
NET_FINE_WORK = $(NET_DIR)/refine-depth$(NET_FINE_DEPTH)
# network-refine: deeper self-play from book lines, and a network file (by default the shipped
# one) trained further on it.
SHIPPED_NET := $(or $(shell sed -n 's/.*{"EvalFile",[^"]*"\([^"]*\.nnue\)".*/\1/p' src/ucioption.cpp),\
    $(notdir $(firstword $(NETS))))
NET_REFINE_BASE ?= nets/$(SHIPPED_NET)
NET_REFINE_DEPTH ?= 11
NET_REFINE_POSITIONS ?= $(shell echo $$(( $(NET_WORKERS) * 650000 )))
NET_REFINE_EPOCHS ?= 3
NET_REFINE_TRAIN_ARGS ?= --lr 1e-4 --lr-decay 0.5 --lam 0.85
NET_REFINE_NAME ?= marlune-refined
NET_REFINE_DATA = $(NET_DIR)/data-depth$(NET_REFINE_DEPTH)-book
NET_REFINE_WORK = $(NET_DIR)/refine-$(notdir $(basename $(NET_REFINE_BASE)))
PYTHON = /usr/bin/python3
# network-scratch: a network trained from scratch (factorizer on) on an existing data directory
# with a long schedule, validated on a fixed held-out set; rerunning it resumes an interrupted
# training at its last checkpoint.
NET_SCRATCH_DATA ?= $(NET_GEN_DATA)
NET_SCRATCH_HELDOUT ?= $(NET_HELDOUT)
NET_SCRATCH_WORK ?= $(NET_DIR)/scratch
NET_SCRATCH_NAME ?= marlune-scratch
NET_SCRATCH_EPOCHS ?= 16
NET_SCRATCH_EPOCH_SIZE ?= 100000000
NET_SCRATCH_QUANT_EPOCHS ?= 2
NET_SCRATCH_TRAIN_ARGS ?= --lr 1e-3 --lr-decay 1.0 --lr-drops 10,14 --lr-drop-factor 0.1 \
    --pure-weight 0.5 --mirror
# Opening suites (README "Opening suites"): the book split once into self-play starts and
# balanced decision openings, disjoint from each other and from the match runner's old openings.
OPENINGS_DECISION = tools/bench/openings-decision.txt
OPENINGS_SELFPLAY = tools/net/openings-selfplay.txt
OPENINGS_HELDOUT = tools/net/openings-heldout.txt
OPENINGS_ARGS = --lines 46000 --decision-lines 3600 --heldout-lines 1500 --depth 12 --window 50 \
    --seed 1 --exclude ../shared/tools/match/openings.txt

# The committed suites are never overwritten: the files are written to OPENINGS_OUT and
# compared with them. Replacing the decision suite invalidates every figure measured on it.
OPENINGS_OUT ?= build/openings

openings:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target marlune_openings
	@mkdir -p $(OPENINGS_OUT)
	./build/release/marlune_openings --book $(NET_BOOK) \
	    --decision $(OPENINGS_OUT)/$(notdir $(OPENINGS_DECISION)) \
	    --selfplay $(OPENINGS_OUT)/$(notdir $(OPENINGS_SELFPLAY)) \
	    --heldout $(OPENINGS_OUT)/$(notdir $(OPENINGS_HELDOUT)) $(OPENINGS_ARGS) --workers $(JOBS)
	@for f in $(OPENINGS_DECISION) $(OPENINGS_SELFPLAY) $(OPENINGS_HELDOUT); do \
	    if grep -v "^#" $$f | cmp -s - <(grep -v "^#" $(OPENINGS_OUT)/$$(basename $$f)); then \
	        echo "openings: $(OPENINGS_OUT)/$$(basename $$f): the same lines as $$f"; \
	    else echo "openings: $(OPENINGS_OUT)/$$(basename $$f) differs from $$f (not replaced)"; fi; \
	done

# Self-play of a network (README "Network self-play"): it picks the moves and labels the
# positions, from the self-play openings plus 1-3 random plies. The held-out set has its own
# openings and seed, is never trained on and stays the same for every training stage: it keeps
# the name of the network that made it (marlune-net8, Hybrid, 8,000 nodes) when a newer one ships.
NET_GEN_NET ?= $(firstword $(NETS))
NET_GEN_EVAL ?= hybrid
NET_GEN_NODES ?= 8000
NET_GEN_WORKERS ?= 7
NET_GEN_POSITIONS ?= 400000000
NET_GEN_SEED ?= 1
NET_GEN_TAG = $(notdir $(basename $(NET_GEN_NET)))-$(NET_GEN_EVAL)-nodes$(NET_GEN_NODES)
NET_GEN_DATA ?= $(NET_DIR)/selfplay-$(NET_GEN_TAG)
NET_HELDOUT_POSITIONS ?= 400000
NET_HELDOUT_SEED ?= 1000000
NET_HELDOUT ?= $(NET_DIR)/heldout-marlune-net8-hybrid-nodes8000
NET_GEN_ARGS = --nodes $(NET_GEN_NODES) --eval $(NET_GEN_EVAL) \
    --evalfile $(abspath $(NET_GEN_NET)) --random-plies 1,3 --hash 16 --report 60
# More machines: GNU parallel runs one seed per job on the hosts of NET_HOSTS (its --sshlogin
# list, "N/host" for N jobs at once, ":" this machine), each into its own directory
# NET_DIR/hosts/<tag>-seed<S>, brought back and copied into NET_GEN_DATA by name.
NET_HOSTS ?= 1/:
NET_HOST_SEEDS ?= 101 102
NET_HOST_WORKERS ?= $(NET_GEN_WORKERS)
NET_HOST_POSITIONS ?= 10000000
NET_HOST_DIR = $(NET_DIR)/hosts/$(NET_GEN_TAG)-seed

network-datagen:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target marlune_datagen

network-heldout: network-datagen
	./build/release/marlune_datagen --dir $(NET_HELDOUT) --positions $(NET_HELDOUT_POSITIONS) \
	    --workers $(NET_GEN_WORKERS) --seed $(NET_HELDOUT_SEED) \
	    --openings $(abspath $(OPENINGS_HELDOUT)) $(NET_GEN_ARGS)

network-data: network-datagen
	@mkdir -p $(NET_GEN_DATA)
	./build/release/marlune_datagen --dir $(NET_GEN_DATA) --positions $(NET_GEN_POSITIONS) \
	    --workers $(NET_GEN_WORKERS) --seed $(NET_GEN_SEED) \
	    --openings $(abspath $(OPENINGS_SELFPLAY)) $(NET_GEN_ARGS) 2>>$(NET_GEN_DATA)/progress.log

# Every host needs this repository at the same path, built (make network-datagen).
network-data-hosts: network-datagen
	@mkdir -p $(NET_DIR)/hosts $(NET_GEN_DATA)
	parallel --sshlogin $(NET_HOSTS) --line-buffer --tagstring 'seed {}' \
	    --return $(NET_HOST_DIR){} \
	    'mkdir -p $(NET_HOST_DIR){} && cd $(CURDIR) && ./build/release/marlune_datagen \
	    --dir $(NET_HOST_DIR){} --positions $(NET_HOST_POSITIONS) \
	    --workers $(NET_HOST_WORKERS) --seed {} --openings $(abspath $(OPENINGS_SELFPLAY)) $(NET_GEN_ARGS)' ::: $(NET_HOST_SEEDS)
	for s in $(NET_HOST_SEEDS); do \
	    cp -n $(NET_HOST_DIR)$$s/s$$s-*.bin $(NET_GEN_DATA)/ && \
	    sed 's/^/host-seed '$$s' /' $(NET_HOST_DIR)$$s/datagen.txt >> $(NET_GEN_DATA)/datagen.txt; \
	done

# What the training needs, checked before anything is built or played.
network-python:
	@$(PYTHON) -c 'import torch, numpy' >/dev/null 2>&1 || { \
	    echo "make network: the training needs $(PYTHON) with torch and numpy. As root:"; \
	    echo "    apt-get install python3-torch python3-numpy"; exit 1; }

network-check: network-python
	@[ -s $(NET_DIR)/book-lines.txt ] || [ -s "$(NET_BOOK)" ] || { \
	    echo "make network: the opening book $(NET_BOOK) is not there; name a Polyglot book"; \
	    echo "    with NET_BOOK=<file>"; exit 1; }

network: network-check engine
	cmake --build --preset release -j $(JOBS) --target marlune_datagen marlune_features
	@mkdir -p $(NET_DIR)
	./build/release/marlune_datagen --dir $(NET_DATA) --positions $(NET_POSITIONS) \
	    --workers $(NET_WORKERS) --depth $(NET_DEPTH) --eval classical \
	    $(if $(NET_OPENINGS),--openings $(NET_OPENINGS))
	$(PYTHON) tools/net/train_network.py --data $(NET_DATA) --work $(NET_WORK) \
	    --features build/release/libmarlune_features.so --epochs $(NET_EPOCHS) \
	    --quant-epochs $(NET_QUANT_EPOCHS) --threads $(NET_THREADS) $(NET_TRAIN_ARGS)
	[ -s $(NET_DIR)/book-lines.txt ] || $(PYTHON) tools/net/book_lines.py \
	    --engine build/release/marlune --book $(NET_BOOK) --count 30000 > $(NET_DIR)/book-lines.txt
	./build/release/marlune_datagen --dir $(NET_FINE_DATA) --positions $(NET_FINE_POSITIONS) \
	    --workers $(NET_WORKERS) --depth $(NET_FINE_DEPTH) --eval classical --random-plies 1,3 \
	    --openings $(NET_DIR)/book-lines.txt
	@mkdir -p $(NET_FINE_WORK)
	[ $(NET_FINE_WORK)/checkpoint.pt -nt $(NET_WORK)/checkpoint.pt ] || \
	    cp $(NET_WORK)/checkpoint.pt $(NET_FINE_WORK)/
	$(PYTHON) tools/net/train_network.py --data $(NET_FINE_DATA) --work $(NET_FINE_WORK) \
	    --features build/release/libmarlune_features.so --refine \
	    --epochs $$(( $(NET_EPOCHS) + $(NET_FINE_EPOCHS) )) --threads $(NET_THREADS) \
	    $(NET_FINE_TRAIN_ARGS)
	$(PYTHON) tools/net/export_network.py --checkpoint $(NET_FINE_WORK)/checkpoint.pt \
	    --out $(NET_DIR)/$(NET_NAME).nnue --name $(NET_NAME) --data "classical self-play depth\
	 $(NET_DEPTH), then depth $(NET_FINE_DEPTH) from book lines"
	$(PYTHON) tools/net/check_network.py --checkpoint $(NET_FINE_WORK)/checkpoint.pt \
	    --network $(NET_DIR)/$(NET_NAME).nnue --engine build/release/marlune \
	    --data $(NET_FINE_DATA) --features build/release/libmarlune_features.so
	@echo "network: $(NET_DIR)/$(NET_NAME).nnue (loss plots $(NET_WORK)/loss.svg," \
	    "$(NET_FINE_WORK)/loss.svg); copy it to nets/ to ship it"

network-refine: network-check engine
	cmake --build --preset release -j $(JOBS) --target marlune_datagen marlune_features
	@mkdir -p $(NET_DIR)
	[ -s $(NET_DIR)/book-lines.txt ] || $(PYTHON) tools/net/book_lines.py \
	    --engine build/release/marlune --book $(NET_BOOK) --count 30000 > $(NET_DIR)/book-lines.txt
	./build/release/marlune_datagen --dir $(NET_REFINE_DATA) --positions $(NET_REFINE_POSITIONS) \
	    --workers $(NET_WORKERS) --depth $(NET_REFINE_DEPTH) --eval classical --random-plies 1,3 \
	    --openings $(NET_DIR)/book-lines.txt
	$(PYTHON) tools/net/train_network.py --data $(NET_REFINE_DATA) --work $(NET_REFINE_WORK) \
	    --features build/release/libmarlune_features.so \
	    $$([ -s $(NET_REFINE_WORK)/checkpoint.pt ] || echo --init $(NET_REFINE_BASE)) \
	    --epochs $(NET_REFINE_EPOCHS) --threads $(NET_THREADS) $(NET_REFINE_TRAIN_ARGS)
	$(PYTHON) tools/net/export_network.py --checkpoint $(NET_REFINE_WORK)/checkpoint.pt \
	    --out $(NET_DIR)/$(NET_REFINE_NAME).nnue --name $(NET_REFINE_NAME) \
	    --data "$(notdir $(basename $(NET_REFINE_BASE))) + depth $(NET_REFINE_DEPTH) from book lines"
	$(PYTHON) tools/net/check_network.py --checkpoint $(NET_REFINE_WORK)/checkpoint.pt \
	    --network $(NET_DIR)/$(NET_REFINE_NAME).nnue --engine build/release/marlune \
	    --data $(NET_REFINE_DATA) --features build/release/libmarlune_features.so
	@echo "network: $(NET_DIR)/$(NET_REFINE_NAME).nnue (loss plot $(NET_REFINE_WORK)/loss.svg)"

network-scratch: network-python build
	cmake --build --preset release -j $(JOBS) --target marlune_features
	$(PYTHON) tools/net/train_network.py --data $(NET_SCRATCH_DATA) \
	    --heldout $(NET_SCRATCH_HELDOUT) --work $(NET_SCRATCH_WORK) \
	    --features build/release/libmarlune_features.so --epochs $(NET_SCRATCH_EPOCHS) \
	    --epoch-size $(NET_SCRATCH_EPOCH_SIZE) --quant-epochs $(NET_SCRATCH_QUANT_EPOCHS) \
	    --threads $(NET_THREADS) $(NET_SCRATCH_TRAIN_ARGS)
	$(PYTHON) tools/net/export_network.py --checkpoint $(NET_SCRATCH_WORK)/checkpoint.pt \
	    --out $(NET_DIR)/$(NET_SCRATCH_NAME).nnue --name $(NET_SCRATCH_NAME) \
	    --data "self-play $(notdir $(NET_SCRATCH_DATA)) from scratch"
	$(PYTHON) tools/net/check_network.py --checkpoint $(NET_SCRATCH_WORK)/checkpoint.pt \
	    --network $(NET_DIR)/$(NET_SCRATCH_NAME).nnue --engine build/release/marlune \
	    --data $(NET_SCRATCH_HELDOUT) --features build/release/libmarlune_features.so
	@echo "network: $(NET_DIR)/$(NET_SCRATCH_NAME).nnue (loss plot $(NET_SCRATCH_WORK)/loss.svg)"
	@echo "decide: tools/net/decide_network.sh --network $(NET_DIR)/$(NET_SCRATCH_NAME).nnue"
