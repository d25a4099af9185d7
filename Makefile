# Entry points for a fresh Debian 12 machine (`make` alone lists them):
#   make demo                 set up, build the program, and walk through keldrow's main job against
#                             the bundled test PKI server (loopback, a temporary home)
#   make test                 set up, build, and run every test (plain, sanitised, fuzz targets briefly),
#                             then each failed test with the file of its output, and one line
#                             that sums up what ran
#   make run ARGS='version'   set up, build, and run keldrow with ARGS
# and `make install` (PREFIX=/usr/local unless given), which builds what it
# installs when that changed; `make fuzz` runs each fuzz target for FUZZ_SECONDS.
.PHONY: help setup build program run demo install bench test test-plain test-sanitize fuzz-build fuzz test-fuzz clean
.DEFAULT_GOAL := help

JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
PYTHON ?= /usr/bin/python3
# What the test stages ran, for the closing line of `make test`.
RESULTS := $(CURDIR)/build/test-results

help:
	@echo 'make demo                   set up, build, and walk through keldrow against the bundled test PKI server'
	@echo 'make test                   set up, build, and run every test (plain, sanitised, fuzz targets briefly)'
	@echo "make run ARGS='version'     set up, build, and run keldrow with ARGS"
	@echo 'make install [PREFIX=...]   build and install the program and its completion scripts (PREFIX=$(PREFIX))'
	@echo 'make build                  set up and build everything into build/default'
	@echo 'make program                set up and build the program alone into build/default'
	@echo 'make setup                  install the Debian packages that building and testing need (sudo)'
	@echo 'make bench                  the start-up, backup and Firefox trust benchmarks (bench/README.md)'
	@echo 'make test-plain | test-sanitize | test-fuzz   one stage of make test'
	@echo 'make fuzz [FUZZ_SECONDS=60]  run each fuzz target for FUZZ_SECONDS'
	@echo 'make clean                  remove build/'

setup:
	@bash scripts/setup.sh

# The build's own progress goes to standard error, so that `make run` keeps
# standard output for the program. Every target hands the build to ninja,
# which returns at once when nothing changed; the "Building" line comes at the
# first step that really runs, never at the re-check of the source globs that
# ninja does on every call. A fresh build directory is configured first; after
# that ninja re-runs cmake itself when one of its inputs changed: a configure
# step would rewrite the build's files, as root's under `sudo make install`.
# What only runs the program (run, demo) builds the program alone; `install`
# builds what it installs (the program and its completion scripts); `build`
# builds everything, the unit tests and test drivers too.
SHELL := /bin/bash
BUILDING = Building $(1) in build/default with -j $(JOBS) (a first build needs about $(2)) ...
BUILDING_ALL := $(call BUILDING,keldrow and its tests,92 minutes of processor time: about 12 minutes at -j 8)
BUILDING_PROGRAM := $(call BUILDING,keldrow,29 minutes of processor time: under 8 minutes at -j 8)
BUILDING_INSTALLED := $(call BUILDING,keldrow and its completion scripts,29 minutes of processor time: under 8 minutes at -j 8)
# $(call build_default,CMAKE-BUILD-ARGUMENTS,ANNOUNCEMENT)
define build_default
	@set -o pipefail; announce='$(2)'; \
	if [ ! -f build/default/build.ninja ]; then \
	  echo "$$announce" >&2; announce=; \
	  cmake --preset default >/dev/null || exit; \
	fi; \
	cmake --build --preset default -j $(JOBS) $(1) 2>&1 | while IFS= read -r line || [ -n "$$line" ]; do \
	  case $$line in \
	    *'] Re-checking globbed directories...' | 'ninja: no work to do.') continue ;; \
	    '['[0-9]*/[0-9]*'] '*) [ -z "$$announce" ] || echo "$$announce"; announce= ;; \
	  esac; \
	  printf '%s\n' "$$line"; \
	done >&2
endef

build: setup
	$(call build_default,,$(BUILDING_ALL))

program: setup
	$(call build_default,--target keldrow,$(BUILDING_PROGRAM))

run: program
	@./build/default/keldrow $(ARGS)

# The walk-through of scripts/demo.py; a step that fails ends it with status 1.
demo: program
	@$(PYTHON) scripts/demo.py --keldrow build/default/keldrow

# cmake's list of the installed files (install_manifest.txt) stays the build
# directory owner's, so that a later install of that owner can rewrite it.
install: setup
	$(call build_default,--target keldrow keldrow_completion,$(BUILDING_INSTALLED))
	cmake --install build/default --prefix $(PREFIX) --strip
	@if [ "$$(id -u)" = 0 ]; then chown --reference=build/default build/default/install_manifest.txt; fi

bench: build
	@$(PYTHON) bench/startup.py build/default/keldrow
	@$(PYTHON) bench/backup.py --build build/default
	@$(PYTHON) bench/firefox_trust.py build/default/keldrow

# $(call stage_build,STAGE,PRESET,CMAKE-BUILD-ARGUMENTS): configures and
# builds a stage of `make test`, its output shown and kept whole in
# RESULTS/STAGE-build.log; a build that fails leaves RESULTS/STAGE-build.failed,
# so that the closing lines name the stage and that log.
define stage_build
	@mkdir -p $(RESULTS); rm -f $(RESULTS)/$(1)-build.failed; set -o pipefail; \
	echo 'cmake --preset $(2) && cmake --build --preset $(2) -j $(JOBS) $(3)'; \
	{ cmake --preset $(2) && cmake --build --preset $(2) -j $(JOBS) $(3); } 2>&1 | tee $(RESULTS)/$(1)-build.log \
	  || { touch $(RESULTS)/$(1)-build.failed; exit 1; }
endef

test-plain: setup
	$(call stage_build,plain,default,)
	$(PYTHON) scripts/ctest_stage.py $(RESULTS) plain --preset default

test-sanitize: setup
	$(call stage_build,sanitize,sanitize,--target keldrow_tests)
	$(PYTHON) scripts/ctest_stage.py $(RESULTS) sanitize --preset sanitize -E '^e2e\.'

fuzz-build: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS (at most 4 at once).
fuzz: fuzz-build
	bash scripts/fuzz.sh $(FUZZ_SECONDS) 4

# A short run of each, so that the targets keep building and starting.
test-fuzz: setup
	$(call stage_build,fuzz,fuzz,)
	FUZZ_RESULTS=$(RESULTS)/fuzz bash scripts/fuzz.sh 2 4

# The three stages in turn, each run even when one before it failed (-k),
# then each failure with the file of its whole output and one closing line
# over what the stages ran; the status is a failure when any stage failed.
test:
	@rm -rf $(RESULTS)
	@$(MAKE) --no-print-directory -k test-plain test-sanitize test-fuzz; status=$$?; \
	  $(PYTHON) scripts/test_summary.py $(RESULTS); exit $$status

clean:
	rm -rf build
