# A thin layer over CMake. `make` builds into build/, `make test` runs every
# test, `make demo` shows a round trip, `make bench` measures speed. Each
# target first sees that the Debian packages it needs are there
# (scripts/deps installs them when run as root).
BUILD ?= build
ASAN ?= build-asan
PREFIX ?= /usr/local
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Most tests wait on the clock, a line or a child, not on the processor: four
# at a time for each processor.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 4 )))

configure = cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)
compile = cmake --build $(BUILD) -j $(JOBS)

.PHONY: all test asan demo bench fuzz install uninstall package system-test cross-test clean

all:
	@sh scripts/deps build
	$(configure)
	$(compile)

test:
	@sh scripts/deps test
	$(configure)
	$(compile)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(TEST_JOBS)

# The same tests with AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	@sh scripts/deps test
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
	cmake --build $(ASAN) -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure --no-tests=error -j $(TEST_JOBS)

# Pack a file made on the spot (the framecap binary itself), capture the
# stream with -v, and check the copy. Only the two programs are built.
demo:
	@sh scripts/deps build
	$(configure)
	cmake --build $(BUILD) -j $(JOBS) --target framecap framepack
	@d=$(BUILD)/demo && rm -rf $$d && mkdir -p $$d && \
	cp $(BUILD)/framecap $$d/sample && \
	echo "framepack $$d/sample | framecap -v --stats -p $$d copy:" && \
	$(BUILD)/framepack $$d/sample > $$d/stream && \
	$(BUILD)/framecap -v --stats -p $$d copy < $$d/stream > $$d/log 2> $$d/summary && \
	head -n 3 $$d/log && echo "..." && tail -n 2 $$d/log && cat $$d/summary && \
	cmp $$d/sample $$d/copy && \
	echo "demo: $$d/copy is identical to $$d/sample ($$(wc -c < $$d/copy) bytes in $$(grep -c '^DATA' $$d/log) DATA packets)"

bench: all
	@sh scripts/deps bench
	$(BUILD)/framecap-bench $(BUILD)

# A bounded AFL++ run on framecap's standard input; fails on a crash or hang.
FUZZ_SECONDS ?= 60
fuzz:
	@sh scripts/deps fuzz
	sh tests/fuzz/run.sh $(FUZZ_SECONDS)

install: all
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what the last `make install` put in place, DESTDIR included.
uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST=$(BUILD)/install_manifest.txt -P cmake/uninstall.cmake

# For another Debian architecture, under qemu-user: make cross-test
# ARCH=arm64 (or armhf, s390x) builds both programs and the tests in
# build-ARCH/ and runs the whole suite there; make package ARCH=... packs
# them. scripts/cross prepares the directory.
ifneq ($(ARCH),)
BUILD = build-$(ARCH)
configure = cross=$$(sh scripts/cross $(ARCH) $(BUILD)) && \
  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $$cross $(CMAKE_FLAGS)
endif

cross-test:
	@test -n "$(ARCH)" || { echo "make cross-test ARCH=arm64|armhf|s390x" >&2; exit 2; }
	$(configure)
	$(compile)
	ctest --test-dir $(BUILD) --output-on-failure --no-tests=error -j $(JOBS)
	@echo "cross-test: skipped under qemu, and why:"
	@sed -n '/^\[ RUN /h; /: Skipped$$/{x;s/^\[ RUN *\] /  /p;x;n;s/^/    /p;}' \
	  $(BUILD)/Testing/Temporary/LastTest.log

# build/framecap_<version>_<arch>.deb and a .tar.gz of the same files, the
# same bytes from the same commit: file dates are the last commit's.
# Only what the package holds is built; its unit and settings name /usr.
package: export SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || echo 0)
package: PREFIX = /usr
package:
	@sh scripts/deps package
	$(configure)
	cmake --build $(BUILD) -j $(JOBS) --target framecap framepack docs
	cd $(BUILD) && cpack

# The package on a real system: a Debian guest under QEMU, built once into
# $(BUILD)/system, with a USB serial adapter plugged in, pulled out and
# its power cut. Root, and a few minutes.
system-test:
	@sh scripts/deps system
	$(MAKE) package BUILD=$(BUILD) CMAKE_FLAGS="$(CMAKE_FLAGS)"
	sh tests/system/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) build-fuzz build-again build-arm64 build-armhf build-s390x
