# The two commands a user needs: `make run` and `make test`.
BUILD      ?= build
TEST_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: build run test clean

# Each target installs the packages of the groups it needs (scripts/install-deps.sh).
build:
	@scripts/install-deps.sh build
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DIMGCOLLECT_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@test -f config.yaml || { cp config.example.yaml config.yaml; echo "Created config.yaml from config.example.yaml: put your key and engine id in it."; }
	@scripts/config-placeholders.sh config.yaml
	@./$(BUILD)/imgcollect

# The whole suite: the sanitized tests, those that reach libcurl once more on
# each libcurl lane, a short run of every fuzz target, the Windows build with
# its tests under Wine, and the packages with their checks.
test:
	@scripts/install-deps.sh test windows package
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIMGCOLLECT_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@$(MAKE) --no-print-directory test-lanes
	@JOBS=$(JOBS) fuzz/run.sh 10
	@$(MAKE) --no-print-directory test-windows
	@$(MAKE) --no-print-directory test-package

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-fuzz build-bench $(WINDOWS_BUILD) $(WINDOWS_TEST_BUILD) $(DEB_BUILD) \
	  $(PACKAGE_TEST) $(REPRO_BUILD) $(addprefix build-lane-,$(LANES)) dist

# libcurl lanes: the tests of the modules that reach libcurl (web, storage,
# search and the whole-program runs) against the libcurl of newer Debian
# releases, which scripts/build-curl-lanes.sh builds from Debian's sources
# into the per-user cache (~/.cache/imgcollect/curl-lanes): one sanitized
# build per lane in build-lane-<lane>, the lanes one after the other, every
# lane run even when one fails. `make test-lane-sid` runs one lane alone.
LANES ?= trixie sid
LANE_TEST_MODULES = web;storage;search;e2e
.PHONY: test-lanes $(addprefix test-lane-,$(LANES))
test-lanes:
	@status=0; for lane in $(LANES); do $(MAKE) --no-print-directory test-lane-$$lane || status=1; done; \
	  exit $$status
$(addprefix test-lane-,$(LANES)): test-lane-%:
	@scripts/install-deps.sh test
	@prefix=$$(JOBS=$(JOBS) scripts/build-curl-lanes.sh $*) && mkdir -p build-lane-$* && \
	  cmake -S . -B build-lane-$* -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIMGCOLLECT_SANITIZE=ON \
	    -DIMGC_CURL_PREFIX=$$prefix '-DIMGCOLLECT_TEST_MODULES=$(LANE_TEST_MODULES)' \
	    >build-lane-$*/configure.log || { cat build-lane-$*/configure.log; exit 1; }
	@sed -n 's/^-- \(libcurl .*\)/lane $*: \1/p' build-lane-$*/configure.log
	@cmake --build build-lane-$* -j $(JOBS)
	@cd build-lane-$* && ctest --output-on-failure -j $(JOBS) --timeout 300

# Fuzzing (clang with libFuzzer: clang-14 on Debian 12, clang-19 on Debian
# 13): every target for FUZZ_SECONDS each, or a short smoke run of each.
FUZZ_SECONDS ?= 60
.PHONY: fuzz fuzz-smoke
fuzz:
	@scripts/install-deps.sh fuzz
	@JOBS=$(JOBS) fuzz/run.sh $(FUZZ_SECONDS)
fuzz-smoke:
	@scripts/install-deps.sh fuzz
	@JOBS=$(JOBS) fuzz/run.sh 10

# Windows: imgcollect.exe cross-built with MinGW-w64 (build-windows) from the
# libraries that scripts/build-windows-deps.sh builds from Debian's sources
# into the per-user cache (~/.cache/imgcollect/windows-deps), and the Windows
# tests run under Wine (build-windows-test).
WINDOWS_BUILD      ?= build-windows
WINDOWS_TEST_BUILD ?= build-windows-test
WINDOWS_CMAKE       = -G Ninja --toolchain $(CURDIR)/cmake/toolchain-mingw-w64.cmake
WINDOWS_DEPS        = deps=$$(JOBS=$(JOBS) scripts/build-windows-deps.sh)
.PHONY: windows test-windows
windows:
	@scripts/install-deps.sh windows
	@$(WINDOWS_DEPS) && cmake -S . -B $(WINDOWS_BUILD) $(WINDOWS_CMAKE) -DIMGC_WINDOWS_DEPS_PREFIX=$$deps \
	  -DCMAKE_BUILD_TYPE=Release -DIMGCOLLECT_TESTS=OFF >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
test-windows: windows
	@$(WINDOWS_DEPS) && cmake -S tests/windows -B $(WINDOWS_TEST_BUILD) $(WINDOWS_CMAKE) \
	  -DIMGC_WINDOWS_DEPS_PREFIX=$$deps -DCMAKE_BUILD_TYPE=Debug \
	  -DIMGC_WINDOWS_EXE=$(CURDIR)/$(WINDOWS_BUILD)/imgcollect.exe >/dev/null
	@cmake --build $(WINDOWS_TEST_BUILD) -j $(JOBS)
	@cd $(WINDOWS_TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# Install (PREFIX, DESTDIR) from the release build: the program, its man page,
# the README, the example settings and LICENSE.
# The release build is made first only when there is none, so that
# `make build && sudo make install` leaves no file of root's in the build.
PREFIX ?= /usr/local
.PHONY: install
install:
	@test -x $(BUILD)/imgcollect || $(MAKE) --no-print-directory build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# Packages in dist/, the same bytes from every build of one commit:
# imgcollect_<version>_amd64.deb (and its -dbgsym) built by dpkg-buildpackage
# from debian/ in a copy of the tree under build-deb, the Windows zip
# imgcollect-<version>-windows-x64.zip from the Windows build, and SHA256SUMS.
DEB_BUILD ?= build-deb
.PHONY: package test-package check-reproducible
package: windows
	@scripts/install-deps.sh package
	@JOBS=$(JOBS) scripts/package.sh dist $(DEB_BUILD) $(WINDOWS_BUILD)
# The packages' checks: contents, lintian, hardening, the unpacked programs in
# an empty folder (the .exe under Wine), make install with DESTDIR, the man
# page; and the cache of the Windows libraries serving a run without network.
PACKAGE_TEST ?= build-package-test
test-package: package build
	@IMGC_WINE_PREFIX=$(CURDIR)/$(WINDOWS_TEST_BUILD)/wineprefix tests/package/check.sh dist $(PACKAGE_TEST) $(BUILD) $(DEB_BUILD)
	@tests/package/windows_deps_cache.sh $(PACKAGE_TEST)/windows-deps-cache
# The packages of the last commit built twice, from two clones in different
# folders one after the other, and compared byte for byte (about 7 minutes).
REPRO_BUILD ?= build-reproducible
check-reproducible:
	@scripts/install-deps.sh windows package
	@JOBS=$(JOBS) tests/package/reproducible.sh $(REPRO_BUILD)

# Benchmarks on loopback (root: private namespaces); figures in bench/README.md.
.PHONY: bench
bench:
	@scripts/install-deps.sh bench
	@JOBS=$(JOBS) bench/run.sh
