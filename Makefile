# The two commands: `make run` starts the daemon, `make test` runs every test.
BUILD ?= build
SAN_BUILD ?= build-san
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps test-deps build run demo test test-sanitize check check-threads fuzz-short fuzz-long bench clean install cross-armv7 test-armv7

all: build

deps:
	@sh scripts/deps.sh build

test-deps:
	@sh scripts/deps.sh test

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Starts the daemon in the foreground as a plain-Linux install whose files live
# under $(BUILD)/run (configuration, program directory), so nothing on the host is touched.
# The web portal listens on a free port of 127.0.0.1, written into that configuration.
run: build
	@mkdir -p $(BUILD)/run/etc/dorv
	@python3 scripts/devportal.py $(BUILD)/run/etc/dorv/config.json
	DORV_ROOT=$(CURDIR)/$(BUILD)/run $(BUILD)/src/app/dorvd -no-restore

# The namespace lab with the real core: a LAN client's page fetched through the proxy,
# told step by step (root; see the README). DEMO_MODE: mixed, redirect or tun.
DEMO_MODE ?= mixed
demo: test-deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target e2e_demo
	$(BUILD)/tests/e2e/e2e_demo $(DEMO_MODE)

test: test-deps build
	@rc=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) || rc=$$?; \
	  sh scripts/root-skips.sh $(BUILD); exit $$rc

test-sanitize: test-deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDORV_SANITIZE=ON -DDORV_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)
	@sh scripts/root-skips.sh $(SAN_BUILD)
	$(MAKE) fuzz-short

# Formatting (the pinned clang-format) and the module layering; seconds, run by CI.
check: test-deps
	sh scripts/check.sh

# The program built with clang in $(CLANG_BUILD): its thread-safety analysis checks
# the locking rules the classes state (GUARDED_BY, REQUIRES); a breach is an error.
# Minutes on two cores; run it after changing a class with a lock.
CLANG_BUILD ?= build-clang
check-threads: test-deps
	cmake -S . -B $(CLANG_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DDORV_TESTS=OFF -DDORV_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(CLANG_BUILD) -j $(JOBS) --target dorv

# The libFuzzer targets, built with clang in build-fuzz, FUZZ_SHORT seconds each.
FUZZ_SHORT ?= 20
fuzz-short: test-deps
	sh scripts/fuzz.sh $(FUZZ_SHORT) build-fuzz

# Every libFuzzer target for FUZZ_SECONDS each (20 minutes by default), the inputs
# it finds kept under build-fuzz/corpus for the next run. Not part of CI.
# A run counted in executions, fast, then replayed under the address sanitizer:
#   make fuzz-long FUZZ_RUNS=10000000 FUZZ_SECONDS=0 FUZZ_SANITIZE=undefined FUZZ_BUILD=build-fuzz-ub
#   make fuzz-long FUZZ_RUNS=1 FUZZ_SECONDS=0
FUZZ_SECONDS ?= 1200
FUZZ_BUILD ?= build-fuzz
fuzz-long: test-deps
	sh scripts/fuzz.sh $(FUZZ_SECONDS) $(FUZZ_BUILD) build-fuzz/corpus

# Installs the program (as dorv and dorvd), the default UCI file, the procd init script
# and the systemd unit: make install DESTDIR=/tmp/stage PREFIX=/usr
PREFIX ?= /usr/local
install: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target dorv
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --strip

# 32-bit ARMv7 (hard float): the program, cross-built with Debian's armhf toolchain,
# and the unit tests of the portable modules run under qemu-user. Tests that need
# namespaces, the stand-in programs or a real core stay with the native run.
ARM_BUILD ?= build-armv7
ARM_TESTS ?= base_test base_netaddr_test base_jsontime_test platform_test config_model_test \
	config_filestore_test config_validate_test config_uci_test config_ucistore_test fault_test \
	core_builder_test capture_plan_test links_parse_test links_subscription_test engine_stats_test
cross-armv7:
	@sh scripts/deps.sh armv7
	cmake -S . -B $(ARM_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armv7-linux-gnueabihf.cmake \
		-DDORV_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(ARM_BUILD) -j $(JOBS) --target dorv
	@arm-linux-gnueabihf-strip -o $(ARM_BUILD)/dorv.stripped $(ARM_BUILD)/src/app/dorv
	@echo "armv7 dorv: $$(stat -c %s $(ARM_BUILD)/dorv.stripped) bytes stripped"

test-armv7: cross-armv7
	cmake --build $(ARM_BUILD) -j $(JOBS) --target $(ARM_TESTS)
	ctest --test-dir $(ARM_BUILD) --output-on-failure -j $(JOBS) -R '^($(shell echo $(ARM_TESTS) | tr ' ' '|'))$$'

bench: build
	@sh scripts/deps.sh bench
	sh bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) build-fuzz $(ARM_BUILD)
