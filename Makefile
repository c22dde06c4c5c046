# The two everyday commands: `make run` (the example scenario, end to end) and `make test`.
# CI (.ci/run) also runs `make lint`, `make typecheck`, `make install-check` (a user's isolated build,
# installed and imported, its stubs there) and `make test-portable` (the suite on the build a user of
# another CPython release gets).
.PHONY: run test test-portable bench venv lint typecheck install-check

venv:
	@scripts/venv

run: venv
	.venv/bin/vantrel run examples/support_desk/scenario.yaml

test:
	@scripts/venv --frameworks
	.venv/bin/python -m pytest -q -n auto

# The portable build in a virtualenv of its own; the end-to-end tests, which need the agent
# frameworks, are skipped there (the fast paths it swaps are the frame's, which the rest covers).
test-portable:
	@VANTREL_VENV=.venv-portable VANTREL_PORTABLE=1 scripts/venv
	VANTREL_PORTABLE=1 .venv-portable/bin/python -m pytest -q -n auto

bench: venv
	.venv/bin/python bench/run.py

lint:
	@[ -x .venv/bin/ruff ] || scripts/venv
	.venv/bin/ruff check --select F src tests bench scripts examples

# mypy reads the package as a user's checker does: installed, with the stubs the build made for the
# compiled modules (so its messages name the files under .venv).
typecheck:
	@[ -x .venv/bin/mypy ] || scripts/venv
	.venv/bin/mypy -p vantrel
	.venv/bin/mypy tests/typing/user_file.py

install-check:
	@scripts/check-install
