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
	@if [ -x $(BUILD_DIR)/apps/desktop/brinvel ]; then \
	  $(BUILD_DIR)/apps/desktop/brinvel; \
	else \
	  echo "The desktop program is not built yet: the agent library, the desktop services and the GUI toolkit are built; run make test to exercise them."; \
	fi

clean:
	rm -rf build/default build/san-*
