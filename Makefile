# make run | make test | make bench   (SANITIZE=address,undefined or SANITIZE=thread for a sanitizer build)
SANITIZE ?=
comma := ,
BUILD_DIR := build/$(if $(SANITIZE),san-$(subst $(comma),-,$(SANITIZE)),default)
JOBS ?= $(shell nproc)

.PHONY: deps configure build test bench run clean

deps:
	@./scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DSANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benches
	@for b in $(BUILD_DIR)/apps/*/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

run: build
	@$(BUILD_DIR)/apps/desktop/brinvel

clean:
	rm -rf build/default build/san-*
