# The two front doors: `make run` and `make test`. Both install missing packages first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps configure build test run test-asan test-tsan check-windows bench fuzz fuzz-smoke clean

deps:
	@bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Builds the agent alone, not the tests.
run: configure
	cmake --build $(BUILD) -j $(JOBS) --target corvane-desktop
	./$(BUILD)/corvane-desktop

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) -LE e2e

# The Windows probe, built with MinGW and checked under Wine on an X server of its own (a fresh
# Wine prefix in build-windows each time). probe_win32_plain.exe is the test program without its
# version resource; it runs as ApplicationFrameHost.exe too.
WIN_CXX = x86_64-w64-mingw32-g++
WIN_CXXFLAGS = -std=c++20 -Wall -Wextra -Werror -Isrc
WIN_LIBS = -static -lversion -lshell32 -lole32 -luuid

check-windows: deps
	mkdir -p build-windows
	$(WIN_CXX) $(WIN_CXXFLAGS) -c src/platform/probe_win32.cpp -o build-windows/probe_win32.o
	$(WIN_CXX) $(WIN_CXXFLAGS) -c src/platform/probe_win32_test.cpp -o build-windows/probe_win32_test.o
	x86_64-w64-mingw32-windres src/platform/probe_win32_test.rc -O coff -o build-windows/probe_win32_test_rc.o
	$(WIN_CXX) build-windows/probe_win32.o build-windows/probe_win32_test.o build-windows/probe_win32_test_rc.o \
		-o build-windows/probe_win32_test.exe $(WIN_LIBS)
	$(WIN_CXX) build-windows/probe_win32.o build-windows/probe_win32_test.o \
		-o build-windows/probe_win32_plain.exe $(WIN_LIBS)
	cp build-windows/probe_win32_plain.exe build-windows/ApplicationFrameHost.exe
	bash scripts/run-under-wine build-windows build-windows/probe_win32_test.exe

# Benchmarks (Release, build-bench): every program, each ratio printed next to its budget, then
# the agent at rest under Xvfb. bench-smoke: one very short run of each program, for CI.
BENCH_PROGRAMS = bench_drafts bench_bridge bench_commands bench_watcher
BENCH_ARGS ?= --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
.PHONY: bench-build bench-smoke fuzz-build

bench-build: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target corvane_benches bench_close_window

bench: bench-build
	cd build-bench && for p in $(BENCH_PROGRAMS); do ./$$p $(BENCH_ARGS) || exit 1; done
	cmake --build build-bench -j $(JOBS) --target corvane-desktop
	bash bench/agent_rest.sh build-bench/corvane-desktop build-bench/bench_close_window

bench-smoke: bench-build
	cd build-bench && for p in $(BENCH_PROGRAMS); do ./$$p --benchmark_min_time=0.01 --benchmark_filter=-/disk || exit 1; done

# Fuzz targets (clang, libFuzzer, build-fuzz): fuzz runs each for 10 minutes, fuzz-smoke
# each for 20 seconds (CI). Seeds live in fuzz/corpus/<target>.
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-fuzz -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh 600

fuzz-smoke: fuzz-build
	bash fuzz/run.sh 20

# The concurrency tests under ThreadSanitizer (build-tsan, without the GTK shell).
TSAN_TESTS = stress_concurrency_test
test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_SHELL=OFF $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target $(TSAN_TESTS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -R "^StressConcurrency\."

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-windows
