# The two front-door commands. Everything else is CMake.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all build run test clean

all: build

$(BUILD)/CMakeCache.txt:
	./scripts/install-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Builds what it starts (the program, the module and phone-cli: CMake's `programs` target, no
# test or benchmark) and starts the host with the module on the sample configuration, with a
# console; once it has booted, the demo mailbox receives a few messages (when it is empty).
run: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target programs
	./scripts/demo-setup $(BUILD)
	./scripts/demo-voicemail $(BUILD) &
	$(BUILD)/bin/corvane --config $(BUILD)/demo/etc --data $(BUILD)/demo/data --console

# Builds and runs every test suite.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
