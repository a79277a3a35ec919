# Entry points: `make demo` runs the module's main job, `make test` builds and runs every test.
SHELL := /bin/bash
ROOT := $(abspath .)
BUILD := $(ROOT)/build
WIN := $(BUILD)/win32
NATIVE := $(BUILD)/native
TSAN := $(BUILD)/tsan
JOBS ?= $(shell nproc)

.PHONY: all bootstrap build native tsan prefix stage test demo bench fuzz stress dist reproduce validation-matrix clean

all: build

bootstrap:
	@bash scripts/bootstrap.sh

$(WIN)/build.ninja:
	cmake -S . -B $(WIN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(ROOT)/cmake/i686-mingw.cmake

# The native builds use the same clang as the Windows build; a tree configured with another
# compiler starts afresh.
NATIVE_CC := CC=clang-19 CXX=clang++-19
fresh_native = @grep -qs '^CMAKE_CXX_COMPILER:[A-Z]*=/usr/bin/clang++-19$$' $(1)/CMakeCache.txt || rm -rf $(1)

$(NATIVE)/build.ninja:
	$(NATIVE_CC) cmake -S . -B $(NATIVE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_NATIVE=ON

# A build tree made on another sysroot (a changed recipe, a new Debian version), or before the
# build had one, starts afresh.
build: bootstrap
	@want=$$(bash toolchain/sysroot.sh dir); have=$$(sed -n 's/^VEX_SYSROOT:PATH=//p' $(WIN)/CMakeCache.txt 2>/dev/null); \
	  if [ -f $(WIN)/CMakeCache.txt ] && { [ "$$have" != "$$want" ] || ! grep -qs '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-19$$' $(WIN)/CMakeCache.txt; }; then \
	    echo "build: the sysroot or the compiler changed; $(WIN) starts afresh"; rm -rf $(WIN); fi
	@$(MAKE) --no-print-directory $(WIN)/build.ninja
	cmake --build $(WIN) -j $(JOBS)

native: bootstrap
	$(call fresh_native,$(NATIVE))
	@$(MAKE) --no-print-directory $(NATIVE)/build.ninja
	cmake --build $(NATIVE) -j $(JOBS)

$(TSAN)/build.ninja:
	$(NATIVE_CC) cmake -S . -B $(TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_NATIVE=ON \
	  -DVEX_SANITIZER=thread

# The tree's tests under ThreadSanitizer, which cannot share a build with AddressSanitizer.
tsan: bootstrap
	$(call fresh_native,$(TSAN))
	@$(MAKE) --no-print-directory $(TSAN)/build.ninja
	cmake --build $(TSAN) -j $(JOBS)

prefix: bootstrap
	@bash scripts/wine-env.sh prefix

stage: build

test: build native tsan prefix
	@bash scripts/run-tests.sh

demo: build prefix
	@bash scripts/demo.sh

bench: build native prefix
	@bash scripts/bench.sh

fuzz: native
	@bash scripts/fuzz.sh $(FUZZ_SECONDS)

# Minutes, not part of `make test`: storms, soaks and stuck services, each with a verdict.
stress: build native prefix
	@bash scripts/stress.sh

# SIGN_CERT=cert.pem SIGN_KEY=key.pem signs the module and procenv before they are packed.
dist: build
	@SIGN_CERT="$(SIGN_CERT)" SIGN_KEY="$(SIGN_KEY)" bash scripts/dist.sh

# The validation kit on fresh Wine machines of every kind it must pass on, with a verdict.
# Minutes, not part of `make test`.
validation-matrix: build
	@bash scripts/validation-matrix.sh

# Two clones of this commit at different paths, each built by `make dist`, compared byte by
# byte. Minutes, not part of `make test`.
reproduce:
	@JOBS=$(JOBS) bash scripts/reproduce.sh

clean:
	rm -rf $(WIN) $(NATIVE) $(TSAN) $(BUILD)/stage
