# The two everyday commands: `make run` builds and starts the agent in this folder,
# `make test` builds and runs every test. `make install PREFIX=~/.local` puts `ostrel` on
# a user's path.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=
PREFIX ?= $(HOME)/.local

# The build folder is configured afresh whenever the settings it was made with change, so
# a flag dropped from CMAKE_FLAGS is dropped from the build too.
SETTINGS := $(BUILD)/.make-settings
SETTINGS_TEXT := $(BUILD_TYPE) $(CMAKE_FLAGS)

.PHONY: all run test build configure deps bench install clean FORCE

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

clean:
	rm -rf $(BUILD)
