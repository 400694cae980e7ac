# velmorad: the two set-up commands are `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

# Debian 12 packages that building and running need (make run).
RUN_PACKAGES := build-essential cmake g++ pkg-config \
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
  libsqlite3-dev libpq-dev libssl-dev libcurl4-openssl-dev \
  libsndfile1-dev libsamplerate0-dev libsystemd-dev prometheus-cpp-dev
# make deb, and the package's test in make test.
PACKAGING_PACKAGES := dpkg-dev lintian systemd strace
# What the tests add (make test): the test frameworks, the servers the tests
# start (PostgreSQL, SMTP, nginx), the fuzzers, the browser for the admin page and
# the schema checks of the API document.
TEST_PACKAGES := libgtest-dev libgmock-dev libbenchmark-dev \
  postgresql-15 sqlite3 python3-aiosmtpd openssl nginx-light \
  clang-15 libfuzzer-15-dev chromium fonts-wqy-microhei prometheus \
  python3-jsonschema python3-yaml $(PACKAGING_PACKAGES)
BENCH_PACKAGES := wrk time

# Installs only the packages of the list that are missing (run as root).
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	$(2) \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

.PHONY: all deps deb-deps test-deps bench-deps build run deb test bench fuzz clean

all: build

deps:
	$(call install_missing,$(RUN_PACKAGES),)

deb-deps: deps
	$(call install_missing,$(PACKAGING_PACKAGES),)

test-deps: deps
	$(call install_missing,$(TEST_PACKAGES),command -v npm >/dev/null || missing="$$missing nodejs npm";)

bench-deps: test-deps
	$(call install_missing,$(BENCH_PACKAGES),)

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF >/dev/null
	cmake --build build -j$(JOBS) --target velmorad velmora velmora-journal velmora-admin

# Local mode, simulated engine, default SQLite file. Stop with Ctrl-C.
run: build
	./build/velmorad

# build/velmorad_<version>_<arch>.deb from the Release build: the service, its
# systemd unit, the client and the operator tools.
deb: deb-deps build
	deploy/debian/build-deb.sh build build

# Every test, in a build with AddressSanitizer and UndefinedBehaviorSanitizer;
# the package's test packs the Release build of make build.
test: test-deps build
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_TESTS=ON >/dev/null
	cmake --build build-test -j$(JOBS)
	# playwright-core for the browser tests, from the lock file.
	[ -d tests/browser/node_modules/playwright-core ] || (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
	# Redocly CLI for the API document's lint, from the lock file.
	[ -d tests/docs/node_modules/@redocly/cli ] || (cd tests/docs && npm ci --no-audit --no-fund --loglevel=error)
	# Every parser of outside input, once over its corpus (libFuzzer, ASan+UBSan).
	FUZZ_JOBS=$(JOBS) tests/fuzz/run.sh regress build-fuzz
	cd build-test && ctest --output-on-failure -j$(JOBS)

# Runs every fuzz target for FUZZ_SECONDS (default 120) and prints its figures.
fuzz: test-deps
	FUZZ_JOBS=$(JOBS) tests/fuzz/run.sh fuzz build-fuzz

bench: bench-deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON >/dev/null
	cmake --build build-bench -j$(JOBS)
	bench/run.sh build-bench
	bench/client_bench.sh build-bench

clean:
	rm -rf build build-test build-bench build-fuzz
