# The README's two commands: `make run` and `make test`; `make test-sanitize` runs the suite again
# in a sanitizer build (scripts/test-sanitize).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-sanitize bench clean

all: build

deps:
	./scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: deps build
	./$(BUILD)/bin/zarnik

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-sanitize: deps
	JOBS=$(JOBS) ./scripts/test-sanitize

bench: deps build
	./bench/run

clean:
	rm -rf $(BUILD) build-asan
