"""Report lines: a run scenario's verdicts as `vantrel run` and the pytest plug-in print them."""

from __future__ import annotations

import inspect

import pytest

from vantrel.engine import PropertyStats, SimulationSummary
from vantrel.report import placeholder_line, summary_lines


def test_the_report_shows_its_real_shape() -> None:
    assert str(inspect.signature(summary_lines)) == "(summary)"


def _stats(passes: int, failures: int = 0, failed: tuple[tuple[int, str], ...] = (),
           skipped: tuple[tuple[int, str], ...] = ()) -> object:
    return PropertyStats(pass_rate=passes / (passes + failures), passes=passes, failures=failures,
                         failure_details=[d for _, d in failed], failure_runs=[n for n, _ in failed],
                         skips=len(skipped), skip_details=[d for _, d in skipped], skip_runs=[n for n, _ in skipped])


_SKIP = "No agent specified; check skipped."


@pytest.mark.parametrize(("stats", "line"), [
    (_stats(5), ("PASS", "p: 5/5 passed (100.0%)")),
    (_stats(3, 2, failed=((2, "late"), (5, "late"))), ("FAIL", "p: 3/5 passed (60.0%) \u2014 runs 2, 5: late")),
    # Two runs in a row are two numbers; three or more are a range.
    (_stats(3, 2, failed=((2, "late"), (3, "late"))), ("FAIL", "p: 3/5 passed (60.0%) \u2014 runs 2, 3: late")),
    (_stats(4, 1, failed=((5, "late"),)), ("FAIL", "p: 4/5 passed (80.0%) \u2014 run 5: late")),
    (_stats(0, 5, failed=tuple((n, "never") for n in range(1, 6))), ("FAIL", "p: 0/5 passed (0.0%) \u2014 never")),
    (_stats(1, 4, failed=((1, "a"), (2, "b"), (3, "a"), (4, "c"))),
     ("FAIL", "p: 1/5 passed (20.0%) \u2014 runs 1, 3: a; run 2: b; run 4: c")),
    (_stats(0, 5, failed=tuple((n, f"d{n}") for n in range(1, 6))),
     ("FAIL", "p: 0/5 passed (0.0%) \u2014 run 1: d1; run 2: d2; run 3: d3; and 2 more")),
    (_stats(0, 5, failed=tuple((n, "x") for n in (1, 2, 3, 4, 5)[:4]) + ((5, "y"),)),
     ("FAIL", "p: 0/5 passed (0.0%) \u2014 runs 1-4: x; run 5: y")),
    (_stats(5, skipped=tuple((n, _SKIP) for n in range(1, 6))), ("SKIP", "p: skipped in 5/5 runs: No agent specified")),
    (_stats(5, skipped=((2, "Fewer than 4 messages; deadlock check skipped."),)),
     ("PASS", "p: 5/5 passed (100.0%); skipped in 1/5 runs: run 2: Fewer than 4 messages")),
    (_stats(0, 1, failed=((1, "bad \x1b[2J\u202e\nnext\tend"),)),
     ("FAIL", "p: 0/1 passed (0.0%) \u2014 bad \\x1b[2J\\u202e\\nnext\\tend")),
])
def test_summary_lines_tell_each_property_once(stats: object, line: tuple[str, str]) -> None:
    assert summary_lines(SimulationSummary({"p": stats}, runs=5))[0] == line


def test_summary_lines_name_the_runs_agents_ended_and_an_all_skipped_scenario() -> None:
    ended = SimulationSummary({"p": _stats(1, 2, failed=((1, "agent 'a' failed"), (3, "agent 'a' failed")))},
                              run_errors=["agent 'a' failed", "agent 'a' failed"], error_runs=[1, 3], runs=3)
    assert summary_lines(ended) == [
        ("FAIL", "p: 1/3 passed (33.3%) \u2014 runs 1, 3: ended early by an agent's failure (below)"),
        ("FAIL", "runs 1, 3: agent 'a' failed")]
    skipped = SimulationSummary({"p": _stats(1, skipped=((1, _SKIP),)), "q": _stats(1, skipped=((1, _SKIP),))}, runs=1)
    assert [verdict for verdict, _ in summary_lines(skipped)] == ["SKIP", "SKIP", "SKIP"]
    assert summary_lines(skipped)[-1][1] == "every assertion was skipped: nothing in this scenario was judged"


class _Agent:
    def __init__(self, name: object, placeholder: str | None = None) -> None:
        self.name = name
        if placeholder is not None:
            self.vantrel_placeholder = placeholder


@pytest.mark.parametrize(("agents", "line"), [
    ([_Agent("a"), _Agent("b")], None),
    ([_Agent("a", "ImportError: no crewai"), _Agent("b"), _Agent("c", "ImportError: no crewai"),
      _Agent("d", "USE_REAL_AGENTS is False in agents.py")],
     "placeholder agents ran in place of the project's: a, c, d; these verdicts do not judge the project\n"
     "  a, c: ImportError: no crewai\n"
     "  d: USE_REAL_AGENTS is False in agents.py"),
    ([_Agent("x\x1b[2J", "RuntimeError: first line\nsecond line")],
     "placeholder agents ran in place of the project's: x\\x1b[2J; these verdicts do not judge the project\n"
     "  x\\x1b[2J: RuntimeError: first line"),
    ([_Agent("long", "ImportError: " + "x" * 200)],
     "placeholder agents ran in place of the project's: long; these verdicts do not judge the project\n"
     "  long: ImportError: " + "x" * 147 + "... (vantrel run --view shows it whole)"),
])
def test_placeholder_line_names_the_placeholders_and_why(agents: list[_Agent], line: str | None) -> None:
    assert placeholder_line(agents) == line


def test_the_whole_reasons_keep_every_line() -> None:
    agents = [_Agent("long", "ImportError: " + "x" * 200 + "\nsecond\x1b[2J line")]
    assert placeholder_line(agents, whole=True) == (
        "placeholder agents ran in place of the project's: long; these verdicts do not judge the project\n"
        "  long: ImportError: " + "x" * 200 + "\n      second\\x1b[2J line")
