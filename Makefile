# Tolvia: `make run` starts the app, `make test` runs every test suite, `make bench` the benchmarks.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build run test bench screens clean

all: build

deps:
	@scripts/install-deps

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Without a display the window is drawn offscreen; the activity log still reaches the console.
run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ] && [ -z "$$QT_QPA_PLATFORM" ]; then \
		export QT_QPA_PLATFORM=offscreen; fi; \
	exec $(BUILD_DIR)/Corvane

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	cmake --build $(BUILD_DIR) --target run_benchmarks

# Pictures of every screen in both themes, drawn with Mesa's GL under a virtual X display.
screens: build
	rm -rf $(BUILD_DIR)/screens
	LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" \
		$(BUILD_DIR)/tests/conversation/render_screens $(BUILD_DIR)/screens
	LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" \
		$(BUILD_DIR)/tests/browser/render_browser_screens $(BUILD_DIR)/screens
	LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" \
		$(BUILD_DIR)/tests/calls/render_call_screens $(BUILD_DIR)/screens
	LIBGL_ALWAYS_SOFTWARE=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" \
		$(BUILD_DIR)/tests/sharing/render_share_screens $(BUILD_DIR)/screens

clean:
	rm -rf $(BUILD_DIR)
