# Convenience front door; the real work is in scripts/.
.PHONY: check check-sanitize check-tsan fuzz-smoke build example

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
