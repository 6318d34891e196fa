# Two entry points that do all set-up on a fresh machine: `make run` and `make test`.
PRESET ?= default
JOBS   ?= $(shell nproc)
BUILD  := build/$(PRESET)
CORE_PORT ?= 35229

.PHONY: deps configure build run run-core test clean

deps:
	scripts/install-deps.sh

configure: deps
	cmake --preset $(PRESET)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/proxy-core/cmd/tavro-client-darwin -port $(CORE_PORT)

run-core: build
	$(BUILD)/proxy-core/cmd/tavro-client-darwin -port $(CORE_PORT)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

clean:
	rm -rf build
