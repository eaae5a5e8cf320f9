# The two everyday commands: `make run` builds and starts the agent in this folder,
# `make test` builds and runs every test. `make install PREFIX=~/.local` puts `ostrel` on
# a user's path. `make windows` cross-compiles build-win/ostrel.exe; `make test-windows`
# runs the Windows tests under wine and `make bench-windows` times its start-up there.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local

# The build folder is configured afresh whenever the settings it was made with change, so
# a flag dropped from CMAKE_FLAGS is dropped from the build too.
SETTINGS := $(BUILD)/.make-settings
SETTINGS_TEXT := $(BUILD_TYPE) $(CMAKE_FLAGS)

WIN_BUILD ?= build-win
WIN_DEPS := $(abspath $(WIN_BUILD))/deps

.PHONY: all run test build configure deps bench install clean FORCE windows test-windows \
	windows-configure bench-windows

all: build

deps:
	@scripts/install-deps

$(SETTINGS): FORCE
	@mkdir -p $(BUILD)
	@if [ "$$(cat $@ 2>/dev/null)" != "$(SETTINGS_TEXT)" ]; then \
		echo "$(SETTINGS_TEXT)" > $@; fi

configure: deps $(SETTINGS)
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ $(SETTINGS) -nt $(BUILD)/CMakeCache.txt ]; then \
		rm -f $(BUILD)/CMakeCache.txt; \
		cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS); fi

build: configure
	@cmake --build $(BUILD)

run: build
	@./$(BUILD)/ostrel

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j2

bench: build
	@for b in $(BUILD)/bench/*; do if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b"; fi; done

install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

windows-configure:
	@scripts/install-deps windows
	@scripts/build-win-deps $(WIN_DEPS)
	@if [ ! -f $(WIN_BUILD)/build/CMakeCache.txt ]; then \
		cmake -S . -B $(WIN_BUILD)/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DOSTREL_WIN_DEPS=$(WIN_DEPS) \
		-DOSTREL_BUILD_BENCH=OFF $(CMAKE_FLAGS); fi

windows: windows-configure
	@cmake --build $(WIN_BUILD)/build --target ostrel
	@cp $(WIN_BUILD)/build/ostrel.exe $(WIN_BUILD)/ostrel.exe
	@echo "built $(WIN_BUILD)/ostrel.exe"

# Now and then a test program under wine ends at start, before the test runs, with no
# output; such a run is tried again. A test that fails fails every try.
test-windows: windows
	@cmake --build $(WIN_BUILD)/build
	@scripts/wine-ctest $(WIN_BUILD)/build --output-on-failure -j2 --repeat until-pass:3

bench-windows: windows
	@cmake --build $(WIN_BUILD)/build --target windows_startup_bench
	@scripts/with-wine $(WIN_BUILD)/build /usr/lib/wine/wine64 \
		$(WIN_BUILD)/build/bench/windows_startup_bench.exe

clean:
	rm -rf $(BUILD) $(WIN_BUILD)
