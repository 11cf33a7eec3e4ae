# Convenience front door; the real work is in scripts/.
.PHONY: check check-sanitize fuzz-smoke build

check:
	@scripts/check.sh

check-sanitize:
	@scripts/check.sh --sanitize

fuzz-smoke:
	@scripts/fuzz-smoke.sh

build:
	@scripts/install-deps.sh && cmake -S . -B build -G Ninja -DQK_WERROR=ON >/dev/null && cmake --build build -j $$(nproc)
