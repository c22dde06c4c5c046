# The two everyday commands: `make run` (the example scenario, end to end) and `make test`.
# CI also runs `make lint` and `make install-check` (a user's isolated build, installed and imported).
.PHONY: run test bench venv lint install-check

venv:
	@scripts/venv

run: venv
	.venv/bin/vantrel run examples/support_desk/scenario.yaml

test:
	@scripts/venv --frameworks
	.venv/bin/python -m pytest -q -n auto

bench: venv
	.venv/bin/python bench/run.py

lint:
	@[ -x .venv/bin/ruff ] || scripts/venv
	.venv/bin/ruff check --select F src tests bench scripts examples

install-check:
	@scripts/check-install
