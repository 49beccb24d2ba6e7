# The two commands a user needs: `make run` and `make test`.
BUILD      ?= build
TEST_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: deps build run test clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DIMGCOLLECT_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@test -f config.yaml || { cp config.example.yaml config.yaml; echo "Created config.yaml from config.example.yaml: put your key and engine id in it."; }
	@./$(BUILD)/imgcollect

# The whole suite: the sanitized tests, a short run of every fuzz target, and
# the Windows build with its tests under Wine.
test: deps
	@cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIMGCOLLECT_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@JOBS=$(JOBS) fuzz/run.sh 10
	@$(MAKE) --no-print-directory test-windows

clean:
	rm -rf $(BUILD) $(TEST_BUILD) build-fuzz build-bench $(WINDOWS_BUILD) $(WINDOWS_TEST_BUILD)

# Fuzzing (clang-14, libFuzzer): every target for FUZZ_SECONDS each, or a short
# smoke run of each.
FUZZ_SECONDS ?= 60
.PHONY: fuzz fuzz-smoke
fuzz: deps
	@JOBS=$(JOBS) fuzz/run.sh $(FUZZ_SECONDS)
fuzz-smoke: deps
	@JOBS=$(JOBS) fuzz/run.sh 10

# Windows: imgcollect.exe cross-built with MinGW-w64 from Debian's sources
# (build-windows), and the Windows tests run under Wine (build-windows-test).
WINDOWS_BUILD      ?= build-windows
WINDOWS_DEPS       ?= build-windows-deps
WINDOWS_TEST_BUILD ?= build-windows-test
WINDOWS_CMAKE       = -G Ninja --toolchain $(CURDIR)/cmake/toolchain-mingw-w64.cmake \
                      -DIMGC_WINDOWS_DEPS_PREFIX=$(CURDIR)/$(WINDOWS_DEPS)/prefix
.PHONY: windows test-windows
windows: deps
	@JOBS=$(JOBS) scripts/build-windows-deps.sh $(WINDOWS_DEPS)
	@cmake -S . -B $(WINDOWS_BUILD) $(WINDOWS_CMAKE) -DCMAKE_BUILD_TYPE=Release -DIMGCOLLECT_TESTS=OFF >/dev/null
	@cmake --build $(WINDOWS_BUILD) -j $(JOBS)
test-windows: windows
	@cmake -S tests/windows -B $(WINDOWS_TEST_BUILD) $(WINDOWS_CMAKE) -DCMAKE_BUILD_TYPE=Debug \
	  -DIMGC_WINDOWS_EXE=$(CURDIR)/$(WINDOWS_BUILD)/imgcollect.exe >/dev/null
	@cmake --build $(WINDOWS_TEST_BUILD) -j $(JOBS)
	@cd $(WINDOWS_TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# Benchmarks on loopback (root: private namespaces); figures in bench/README.md.
.PHONY: bench
bench: deps
	@JOBS=$(JOBS) bench/run.sh
