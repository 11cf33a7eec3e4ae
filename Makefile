# Convenience front door; the real work is in scripts/.
.PHONY: check check-sanitize check-tsan fuzz-smoke build example install

# Where `make install` puts bin/qk and bin/ld.qk.
PREFIX ?= /usr/local

check:
	@scripts/check.sh

example:
	@scripts/example.sh

check-sanitize:
	@scripts/check.sh --sanitize

check-tsan:
	@scripts/tsan.sh

fuzz-smoke:
	@scripts/fuzz-smoke.sh

build:
	@scripts/install-deps.sh && cmake -S . -B build -G Ninja -DQK_WERROR=ON >/dev/null && cmake --build build -j $$(nproc)

install: build
	cmake --install build --prefix "$(PREFIX)"
