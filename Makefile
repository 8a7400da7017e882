# Entry points; see README.md.
JOBS ?= $(shell nproc)
ARGS ?=
FUZZ_RUNS ?= 1000000
FUZZ_SECONDS ?= 600

.PHONY: all build run install package test bench fuzz deps test-deps clean

all: build

deps:
	@scripts/install-deps

test-deps:
	@scripts/install-deps --test

# The release binary, build/chainpeek.
build: deps
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build --target chainpeek -j $(JOBS)

run: build
	./build/chainpeek $(ARGS)

# The release build under $(DESTDIR)$(PREFIX): bin/chainpeek, the manual page,
# the bash completion and the README.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build --prefix "$(PREFIX)"

# The Debian package, $(PACKAGE_BUILD)/chainpeek_<version>-1_<arch>.deb, from a
# release build in $(PACKAGE_BUILD). Set SOURCE_DATE_EPOCH for the same bytes
# from the same commit; the umask is fixed because CPack writes it into the
# modes of the archive's members.
PACKAGE_BUILD ?= build
package: deps
	@cmake -S . -B $(PACKAGE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@umask 022 && cmake --build $(PACKAGE_BUILD) --target package -j $(JOBS)

# The whole suite under AddressSanitizer and UBSan.
test: test-deps
	@cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHAINPEEK_SANITIZE=ON -DCHAINPEEK_TESTS=ON >/dev/null
	@cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS)

bench: test-deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCHAINPEEK_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench_*; do echo "== $$b"; $$b || exit 1; done

# Each libFuzzer target runs FUZZ_RUNS executions (or FUZZ_SECONDS, whichever
# ends first) over its corpus in fuzz-corpus/<target>, seeded from fuzz/seeds.
fuzz: test-deps
	@CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCHAINPEEK_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@for f in build-fuzz/fuzz_*; do \
	  name=$${f##*/fuzz_}; mkdir -p fuzz-corpus/$$name; \
	  seeds=""; [ -d fuzz/seeds/$$name ] && seeds=fuzz/seeds/$$name; \
	  echo "== $$name"; \
	  $$f -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 fuzz-corpus/$$name $$seeds || exit 1; \
	done

clean:
	rm -rf build build-test build-bench build-fuzz
