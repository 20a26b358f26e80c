# Velotrix: `make run` and `make test` do all set-up themselves on a fresh Debian 12 machine.
BUILD ?= build
ASAN_BUILD ?= build-asan
# The Windows core, cross-built with MinGW-w64 and tested under Wine in a throw-away prefix.
WIN_BUILD ?= build-windows
WINE ?= /usr/lib/wine/wine64
WIN_ENV = WINE=$(WINE) WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/wine-prefix WINEDEBUG=-all
# The program's own modules (the window and the local marketplace stand-in are checked in the main build).
ASAN_MODULES = src/common;src/platform;src/dispatch;src/crash_report;src/marketplace;matching;src/render_planning;src/inventory;src/render_live;src/transfer;src/seller;src/remote;src/ai_planning;src/shell
JOBS ?= $(shell nproc)
VERSION := $(shell grep -m1 -o 'velotrix VERSION [0-9.]*' CMakeLists.txt | cut -d' ' -f3)
CMAKE_FLAGS ?=

.PHONY: all setup ui build run dev test test-unit test-ui test-asan test-windows windows windows-installer fuzz soak bench install uninstall package package-check format clean

all: build

setup:
	@scripts/setup.sh

# The pages are built only when their sources, packages or build settings changed; the stamp
# lives inside ui/dist, so removing the build folder also brings the build back.
UI_STAMP = ui/dist/.velotrix-built
UI_INPUTS = $(shell find ui/src ui/public -type f 2>/dev/null) $(wildcard ui/index.html ui/package.json \
  ui/package-lock.json ui/vite.config.* ui/tsconfig*.json)

ui: setup $(UI_STAMP)

$(UI_STAMP): $(UI_INPUTS) | setup
	@if [ -f ui/package.json ]; then cd ui && npm run build; fi
	@mkdir -p ui/dist && touch $@

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: ui $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j$(JOBS)

# Starts the local marketplace stand-in, a local seller and the program against them.
run: build
	scripts/run-demo.sh

# The window on the Vite development server (127.0.0.1:1420) instead of the embedded pages.
dev: build
	cd ui && (npx vite --host 127.0.0.1 --port 1420 --strictPort & echo $$! > ../$(BUILD)/vite.pid)
	VELOTRIX_DEV_URL=http://127.0.0.1:1420 $(BUILD)/velotrix; kill $$(cat $(BUILD)/vite.pid) 2>/dev/null || true

# A real-window run on the embedded pages: under Xvfb, in a network namespace of its own, with one
# retry that says so (scripts/window-run.sh).
window_e2e = scripts/window-run.sh $(1) python3 ui/e2e/$(1) --binary $(BUILD)/velotrix --devmarket $(BUILD)/devmarket $(2)

wine_window_e2e = $(WIN_ENV) scripts/window-run.sh wine_window_test.py python3 ui/e2e/wine_window_test.py \
  --binary $(WIN_BUILD)/velotrix.exe --devmarket $(BUILD)/devmarket --wine $(WINE) --prefix $(CURDIR)/$(WIN_BUILD)/wine-prefix \
  --fake-tool $(WIN_BUILD)/src/platform/velotrix_fake_tool.exe

test: build
	@# Every C++ and UI source as `make format` leaves it:
	scripts/check-format.sh
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 900
	@# The render road under faults, sellers killed mid-chunk (short form, under three minutes):
	python3 scripts/soak.py --build $(BUILD)
	@if [ -f ui/package.json ]; then cd ui && npm test; fi
	@if [ -f ui/package.json ] && grep -q '"e2e"' ui/package.json; then cd ui && npm run e2e; fi
	@if [ -f ui/package.json ] && grep -q '"e2e:rent"' ui/package.json; then cd ui && npm run e2e:rent; fi
	@# Runs in the real window on the pages the program ships, each with one retry (said in the log),
	@# since the web engine has crashed once in many runs.
	@# The render road on a local seller with this machine's Blender:
	$(call window_e2e,render_window_test.py)
	@# Google sign-in finished by a second launch, and the host screen showing the native scan:
	$(call window_e2e,auth_window_test.py)
	@# Hosting from the real window (VELOTRIX_HOSTING=1): a renter's job rendered by the window's own seller loop:
	$(call window_e2e,hosting_window_test.py)
	@# The window closed while a chunk renders: hosting goes on in the status icon (a stand-in tray host) and the window comes back:
	$(call window_e2e,hosting_background_window_test.py,--watcher $(BUILD)/src/shell/window/velotrix_fake_sni_watcher)
	@# Renting in the real window against a loopback SSH machine: an SSH attach, and a capsule saved before release:
	$(call window_e2e,rent_window_test.py,--machine $(BUILD)/src/remote/velotrix_test_machine)
	@# The pages in Chromium's app window over the loopback bridge (velotrix --browser-window):
	$(call window_e2e,browser_window_test.py)
	@# `make run` as a newcomer meets it: the demo's printed account signs in, the scan shows, hosting registers:
	$(call window_e2e,demo_window_test.py,--demo scripts/run-demo.sh)
	@# The .deb made and checked with Debian's checkers:
	scripts/check-package.sh $(BUILD)
	$(MAKE) test-asan
	$(MAKE) test-windows
	@if [ -x fuzz/run.sh ]; then fuzz/run.sh; fi
	@# Everything the builds read and the tests start comes from a package the set-up installs:
	scripts/check-declared-packages.py $(BUILD) $(ASAN_BUILD) $(WIN_BUILD) build-fuzz

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer (no window, no benchmarks).
test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELOTRIX_SANITIZE=ON -DVELOTRIX_WINDOW=OFF -DVELOTRIX_BENCH=OFF \
	  "-DVELOTRIX_ONLY=$(ASAN_MODULES)"
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS) --timeout 900 -LE no-sanitize

# build-windows/velotrix.exe: statically linked, its window the pages in Edge's app window, the tunnel scripts beside it.
windows: ui
	cmake -S . -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
	cmake --build $(WIN_BUILD) -j$(JOBS) --target velotrix

# The Windows tests under Wine, then the same commands through both programs, compared byte for byte.
test-windows: windows
	cmake --build $(WIN_BUILD) -j$(JOBS)
	$(WIN_ENV) scripts/wine-prefix.sh $(CURDIR)/$(WIN_BUILD)/wine-prefix
	cd $(WIN_BUILD) && $(WIN_ENV) ctest --output-on-failure -j$(JOBS) --timeout 600
	@test -x $(BUILD)/velotrix || cmake --build $(BUILD) -j$(JOBS) --target velotrix
	$(WIN_ENV) scripts/same-answers.sh $(BUILD)/velotrix $(WIN_BUILD)/velotrix.exe
	@# The Windows program's window under Wine, Debian's Chromium standing in for Edge (one retry, as the other window runs):
	@test -x $(BUILD)/devmarket || cmake --build $(BUILD) -j$(JOBS) --target devmarket
	$(call wine_window_e2e)
	$(MAKE) windows-installer
	WINE=$(WINE) scripts/windows-installer-test.sh $(WIN_BUILD)/velotrix-setup-$(VERSION).exe $(CURDIR)/$(WIN_BUILD)/installer-prefix

# The per-user installer, with Debian's NSIS: build-windows/velotrix-setup-VERSION.exe.
windows-installer: windows
	makensis -V2 -DVERSION=$(VERSION) -DSOURCE=$(CURDIR)/$(WIN_BUILD) -DLICENSE=$(CURDIR)/LICENSE \
	  -DOUTFILE=$(CURDIR)/$(WIN_BUILD)/velotrix-setup-$(VERSION).exe packaging/windows/velotrix.nsi

# Formats every C++ file (clang-format, .clang-format) and the UI's sources (prettier, ui/.prettierrc.json).
format: setup
	scripts/check-format.sh --fix

fuzz: setup
	fuzz/run.sh

# The long soak: more frames, more kills, stalls past the program's time limits; prints its figures.
soak: build
	python3 scripts/soak.py --build $(BUILD) --long

bench: build
	@for b in $(BUILD)/*_bench $(BUILD)/*/*_bench $(BUILD)/*/*/*_bench; do [ -x "$$b" ] && echo "== $$b" && "$$b"; done; true

install: build
	cmake --install $(BUILD) --prefix $${PREFIX:-/usr/local}

# Removes what the last `make install` put in place (DESTDIR as given to it).
uninstall:
	cmake -DMANIFEST=$(CURDIR)/$(BUILD)/install_manifest.txt -P cmake/uninstall.cmake

package: build
	cd $(BUILD) && cpack -G DEB

# Makes the .deb and checks it as Debian's checkers see it: lintian, desktop-file-validate and
# appstreamcli report nothing, and the manual page says what --help says.
package-check: build
	scripts/check-package.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WIN_BUILD) build-fuzz ui/dist
