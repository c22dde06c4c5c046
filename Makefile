# The two everyday commands: `make run` (the example scenario, end to end) and `make test`.
.PHONY: run test bench venv

venv:
	@scripts/venv

run: venv
	.venv/bin/vantrel run examples/support_desk/scenario.yaml

test:
	@scripts/venv --frameworks
	.venv/bin/python -m pytest -q -n auto

bench: venv
	.venv/bin/python bench/run.py
