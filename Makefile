# Entry points for a fresh Debian 12 machine (`make` alone lists them):
#   make demo                 set up, build, and walk through keldrow's main job against
#                             the bundled test PKI server (loopback, a temporary home)
#   make test                 set up, build, and run every test (plain, sanitised, fuzz targets briefly),
#                             then one line that sums up what ran
#   make run ARGS='version'   set up, build, and run keldrow with ARGS
# and, once built, `make install` (PREFIX=/usr/local unless given); `make fuzz`
# runs each fuzz target for FUZZ_SECONDS.
.PHONY: help setup build run demo install bench test test-plain test-sanitize fuzz-build fuzz test-fuzz clean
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
	@echo 'make install [PREFIX=...]   install the program and its completion scripts (PREFIX=$(PREFIX))'
	@echo 'make build                  set up and build into build/default'
	@echo 'make setup                  install the Debian packages that building and testing need (sudo)'
	@echo 'make bench                  the start-up and backup benchmarks (bench/README.md)'
	@echo 'make test-plain | test-sanitize | test-fuzz   one stage of make test'
	@echo 'make fuzz [FUZZ_SECONDS=60]  run each fuzz target for FUZZ_SECONDS'
	@echo 'make clean                  remove build/'

setup:
	@bash scripts/setup.sh

# The build's own progress goes to standard error, so that `make run` keeps
# standard output for the program; the "Building" line comes only when there
# is something to build (a fresh build directory, or work that ninja finds).
BUILDING := Building keldrow in build/default with -j $(JOBS) (a first build needs about 92 minutes of processor time: about 12 minutes at -j 8) ...
build: setup
	@if [ ! -f build/default/build.ninja ]; then \
	  echo "$(BUILDING)" >&2; \
	  cmake --preset default >/dev/null && cmake --build --preset default -j $(JOBS) >&2; \
	else \
	  cmake --preset default >/dev/null || exit; \
	  if [ "$$(cmake --build --preset default -- -n 2>&1)" != "ninja: no work to do." ]; then \
	    echo "$(BUILDING)" >&2; \
	    cmake --build --preset default -j $(JOBS) >&2; \
	  fi; \
	fi

run: build
	@./build/default/keldrow $(ARGS)

# The walk-through of scripts/demo.py; a step that fails ends it with status 1.
demo: build
	@$(PYTHON) scripts/demo.py --keldrow build/default/keldrow

install: build
	cmake --install build/default --prefix $(PREFIX) --strip

bench: build
	@python3 bench/startup.py build/default/keldrow
	@python3 bench/backup.py --build build/default
	@python3 bench/firefox_trust.py build/default/keldrow

test-plain: setup
	cmake --preset default
	cmake --build --preset default -j $(JOBS)
	@mkdir -p $(RESULTS)
	ctest --preset default --output-junit $(RESULTS)/plain.xml

test-sanitize: setup
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS) --target keldrow_tests
	@mkdir -p $(RESULTS)
	ctest --preset sanitize -E '^e2e\.' --output-junit $(RESULTS)/sanitize.xml

fuzz-build: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

# Each fuzz target for FUZZ_SECONDS (at most 4 at once).
fuzz: fuzz-build
	bash scripts/fuzz.sh $(FUZZ_SECONDS) 4

# A short run of each, so that the targets keep building and starting.
test-fuzz: fuzz-build
	@mkdir -p $(RESULTS)
	FUZZ_RESULTS=$(RESULTS)/fuzz bash scripts/fuzz.sh 2 4

# The three stages in turn, the first that fails ending the run with its
# status, and in any case one closing line over what the stages ran.
test:
	@rm -rf $(RESULTS)
	@$(MAKE) --no-print-directory test-plain test-sanitize test-fuzz; status=$$?; \
	  $(PYTHON) scripts/test_summary.py $(RESULTS); exit $$status

clean:
	rm -rf build
