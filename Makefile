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

# The desktop application needs a display; without one, `xvfb-run -a make run` gives it a virtual one.
run: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display; use 'xvfb-run -a make run', or 'make run-core' for the proxy core alone" >&2; \
	  exit 1; \
	fi
	$(BUILD)/desktop/OrvennaVPN

run-core: build
	$(BUILD)/proxy-core/cmd/tavro-client-darwin -port $(CORE_PORT)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 600

clean:
	rm -rf build
