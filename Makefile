# Set-up, build, run and tests on Debian 12. Every target installs what it
# needs when it is missing, so a fresh machine needs only `make run` or `make test`.

BUILD ?= build
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

APT_BUILD = cmake g++ make pkg-config \
  libwebkit2gtk-4.1-dev libgtk-3-dev libayatana-appindicator3-dev libsqlite3-dev \
  libzstd-dev librust-blake3-dev libssl-dev libsodium-dev libcurl4-openssl-dev \
  nlohmann-json3-dev libicu-dev libbrotli-dev libhunspell-dev hunspell-da hunspell-en-us hunspell-en-gb \
  libenchant-2-dev libsecret-1-dev libheif-dev libtiff-dev libturbojpeg0-dev \
  libx11-dev libxi-dev libqpdf-dev libgtest-dev libgmock-dev libbenchmark-dev fonttools python3-brotli
APT_TEST = xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools webkit2gtk-driver strace \
  poppler-utils b3sum imagemagick cmark-gfm xdotool python3-gi gir1.2-gtk-3.0 hunspell openbox \
  libreoffice-writer-nogui libcpp-httplib-dev ffmpeg espeak-ng minisign locales \
  desktop-file-utils appstream x11-utils gtk-update-icon-cache trayer x11-xkb-utils xclip

.PHONY: all deps deps-test npm build run install uninstall test test-cpp test-ui test-e2e test-e2e-load bench fuzz-keys format clean

all: build

deps:
	@missing=$$(for p in $(APT_BUILD); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@command -v npm >/dev/null || { $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq nodejs npm; }

deps-test: deps
	@missing=$$(for p in $(APT_TEST); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
	@locale -a 2>/dev/null | grep -qix 'da_DK.utf-\?8' || $(SUDO) localedef -i da_DK -f UTF-8 da_DK.UTF-8

# npm packages, reinstalled only when the lock file changed.
node_modules/.stamp: package-lock.json
	npm ci --no-audit --no-fund
	mkdir -p node_modules && touch $@

npm: deps node_modules/.stamp

# ccache, when the machine has it, lets several checkouts share compiled objects.
CCACHE := $(shell command -v ccache 2>/dev/null)
CMAKE_LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE))

CONFIGURE = cmake -S . -B $(BUILD) -DPENVIK_WERROR=ON $(CMAKE_LAUNCHER)

build: deps npm
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/penvik

# Installs the program, its desktop entry, icon and AppStream data under
# PREFIX (DESTDIR works as usual); PREFIX=~/.local installs for one user. It
# builds only what it installs (no tests, no benchmarks) and installs the
# programs stripped; without DESTDIR the prefix's desktop database and icon
# cache are brought up to date (cmake/install-desktop.cmake).
PREFIX ?= /usr/local
INSTALLED_TARGETS = penvik penvik-app penvik_webext
install: deps npm
	$(CONFIGURE)
	cmake --build $(BUILD) -j $(JOBS) --target $(INSTALLED_TARGETS)
	cmake --install $(BUILD) --prefix $(PREFIX) --strip

# `make uninstall` removes what the last install from this build put in
# place (MANIFEST), then the entries the installed program wrote for this
# user that start it (the launcher entry with its texts, the autostart
# entry), which would otherwise point at a program that is gone, and brings
# the prefix's desktop database and icon cache up to date again. An entry of
# the manifest that another copy of the program has since written (its
# TryExec names that copy, which still exists) is that copy's and stays.
MANIFEST ?= $(BUILD)/install_manifest.txt
APP_ID = dk.morvela.penvik
uninstall:
	@if [ ! -f "$(MANIFEST)" ]; then echo "nothing installed from $(BUILD)"; exit 0; fi; \
	launcher=$$(grep -m1 '/penvik/penvik$$' "$(MANIFEST)"); \
	entry=$$(grep -m1 '/applications/$(APP_ID)\.desktop$$' "$(MANIFEST)"); \
	icon=$$(grep -m1 '/hicolor/scalable/apps/$(APP_ID)\.svg$$' "$(MANIFEST)"); \
	keep=; \
	if [ -n "$$entry" ] && [ -f "$$entry" ] && [ -n "$$launcher" ]; then \
	  other=$$(sed -n 's/^TryExec=//p' "$$entry" | head -n1); \
	  if [ -n "$$other" ] && [ -e "$$other" ] && ! [ "$$other" -ef "$$launcher" ]; then \
	    echo "keeping $$entry: it starts $$other"; keep=$$entry; \
	  fi; \
	fi; \
	grep -vxF -- "$${keep:-//}" "$(MANIFEST)" | xargs -d '\n' rm -f --; \
	for d in $$(xargs -d '\n' -n1 dirname < "$(MANIFEST)" | sort -ur); do \
	  case "$$d" in */penvik|*/penvik/*) rmdir "$$d" 2>/dev/null || true;; esac; \
	done; \
	if [ -n "$$launcher" ]; then \
	  for f in "$${XDG_DATA_HOME:-$$HOME/.local/share}/applications/$(APP_ID).desktop" \
	           "$${XDG_CONFIG_HOME:-$$HOME/.config}/autostart/$(APP_ID).desktop"; do \
	    if [ -f "$$f" ] && { grep -qxF "TryExec=$$launcher" "$$f" || grep -qF "Exec=\"$$launcher\"" "$$f"; }; then \
	      echo "removing $$f"; rm -f "$$f"; \
	      if [ -f "$${f%/*}/mimeinfo.cache" ] && command -v update-desktop-database >/dev/null; then \
	        update-desktop-database -q "$${f%/*}"; \
	      fi; \
	    fi; \
	  done; \
	fi; \
	if [ -n "$$entry" ] && [ -d "$${entry%/*}" ] && command -v update-desktop-database >/dev/null; then \
	  update-desktop-database -q "$${entry%/*}"; \
	fi; \
	hicolor=$${icon%/scalable/apps/*}; \
	if [ -n "$$icon" ] && [ -f "$$hicolor/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then \
	  gtk-update-icon-cache -q -f -t "$$hicolor"; \
	fi; \
	rm -f "$(MANIFEST)"

test: deps-test build
	$(MAKE) test-cpp test-ui test-e2e test-e2e-load

# The C++ tests run inside a D-Bus session with an unlocked keyring so the
# credential store talks to a real Secret Service.
test-cpp:
	HOME=$$(mktemp -d) dbus-run-session -- sh -c \
	  'echo -n penvik-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && \
	   ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)'

test-ui:
	node --test ui/test/

# The end-to-end files run in parallel lanes, each with its own Xvfb display,
# D-Bus session and keyring (tools/run-e2e.sh), so keys and seals meet a real
# Secret Service in the real program. E2E_LANES=N sets the number of lanes.
test-e2e:
	@if ls e2e/*.test.mjs >/dev/null 2>&1; then \
	  PENVIK_BIN=$(CURDIR)/$(BUILD)/penvik bash tools/run-e2e.sh; \
	fi

# The load lane: the files that wait most on the program run once more beside
# a busy process per CPU, so that a wait that holds only on a quiet machine
# fails here rather than on a busy CI machine. Every wait's limit grows with
# the load (e2e/limits.mjs); E2E_LOADED=... names other files.
E2E_LOADED ?= e2e/ending.test.mjs e2e/endingpages.test.mjs e2e/printpdf.test.mjs e2e/aihelp.test.mjs e2e/audio.test.mjs \
  e2e/commandspanel.test.mjs
test-e2e-load:
	PENVIK_BIN=$(CURDIR)/$(BUILD)/penvik E2E_LOAD=cpus E2E_DANISH=0 bash tools/run-e2e.sh $(E2E_LOADED)

bench: build
	@for b in $(BUILD)/*_bench; do [ -x "$$b" ] && "$$b"; done; \
	for s in bench/*.sh; do [ -f "$$s" ] && bash "$$s" $(BUILD); done; true

# The key-sequence fuzzer's long run (bench/keyfuzz.sh, which `make bench`
# runs too): SEEDS=1-400 (a range, a list or a count), MINUTES=20, STRICT=1
# to step around none of the open faults. Prints the seed and shrunk case of
# every failure.
fuzz-keys: deps-test build
	SEEDS='$(SEEDS)' MINUTES='$(MINUTES)' STRICT='$(STRICT)' bash bench/keyfuzz.sh $(BUILD)

format:
	clang-format -i $$(find src -name '*.h' -o -name '*.cpp') tests/*.cpp tools/*.cpp

clean:
	rm -rf $(BUILD)
