"""The command-line program."""

from pathlib import Path

import pytest

from vantrel.cli import main

EXAMPLE = Path(__file__).parent.parent / "examples" / "support_desk" / "scenario.yaml"


def test_show_lists_what_the_scenario_declares(capsys: pytest.CaptureFixture[str]) -> None:
    assert main(["show", str(EXAMPLE)]) == 0
    out = capsys.readouterr().out
    assert out.startswith("Scenario: support_desk_refund\n  turns: 12, runs: 3\n")
    assert "    - turn 2: latency -> resolver {'delay_ms': 5}\n" in out
    assert "[no such fault action]" not in out


def test_show_flags_unknown_names_and_reports_load_errors(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    path = tmp_path / "s.yaml"
    path.write_text("name: s\nagents: [{name: a}]\ninject: [{at_turn: 1, action: melt, target: a}]\n"
                    "assertions: [{name: never_registered}]\n")
    assert main(["show", str(path)]) == 0
    out = capsys.readouterr().out
    assert "melt -> a  [no such fault action]" in out
    assert "never_registered  [no checker registered under this name]" in out
    assert main(["show", str(tmp_path / "missing.yaml")]) == 1
    assert capsys.readouterr().err == f"vantrel: Scenario file not found: {tmp_path / 'missing.yaml'}. Did you mean one of: ['{path}']?\n"
