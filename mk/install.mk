# Install, uninstall and the Debian package.
#   make install   [PREFIX=/usr/local] [DESTDIR=stage] [BUILD_DIR=build]
#   make uninstall [DESTDIR=stage] [BUILD_DIR=build]  removes what that build dir's
#                  last install listed in install_manifest.txt
#   make deb       [BUILD_DIR=build]  builds the .deb in the build dir, prints its path
# Both build with the hardening flags (cmake/hardening.cmake), even in a build dir
# that was configured without them.
PREFIX ?= /usr/local
BUILD_DIR ?= build
DESTDIR ?=

.PHONY: install uninstall deb

install:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOPSCAN_HARDENING=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST="$(abspath $(BUILD_DIR))/install_manifest.txt" -P cmake/uninstall.cmake

# cpack installs into its staging area through the build dir's install script,
# which rewrites install_manifest.txt with the package's paths (/usr/...). The
# manifest of the last real install is put back, so that a later uninstall does
# not remove the files of an installed package.
deb:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOPSCAN_HARDENING=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)
	@manifest="$(abspath $(BUILD_DIR))/install_manifest.txt"; saved=""; \
	if [ -f "$$manifest" ]; then saved="$$manifest.before-deb"; cp "$$manifest" "$$saved"; fi; \
	(cd $(BUILD_DIR) && cpack -G DEB); status=$$?; \
	if [ -n "$$saved" ]; then mv "$$saved" "$$manifest"; else rm -f "$$manifest"; fi; \
	[ $$status -eq 0 ] || exit $$status; \
	echo "Debian package: $$(ls -t $(abspath $(BUILD_DIR))/hopscan_*.deb | head -n 1)"
