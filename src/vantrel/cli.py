"""The command-line program: `vantrel show SCENARIO` prints a scenario and what it will use."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Sequence

from vantrel.scenario import ScenarioConfig, load_scenario


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line; returns the process exit code."""
    parser = argparse.ArgumentParser(prog="vantrel", description="Behavioural tests for multi-agent systems.")
    commands = parser.add_subparsers(dest="command", required=True)
    show = commands.add_parser("show", help="load a scenario file and print what it declares")
    show.add_argument("scenario", type=Path)
    args = parser.parse_args(argv)
    try:
        scenario = load_scenario(args.scenario)
    except (OSError, ValueError) as error:
        print(f"vantrel: {error}", file=sys.stderr)
        return 1
    print(describe(scenario))
    return 0


def describe(scenario: ScenarioConfig) -> str:
    """A readable account of a scenario, marking assertions and faults that nothing handles."""
    import vantrel.faults  # noqa: F401  (registers the injectors)
    import vantrel.properties  # noqa: F401  (registers the checkers)
    from vantrel.faults.base import registry as faults
    from vantrel.properties.base import registry as checkers

    lines = [f"Scenario: {scenario.name}", f"  turns: {scenario.turns}, runs: {scenario.runs}", "  agents:"]
    lines += [f"    - {agent.name}" + (f" ({agent.role})" if agent.role else "") for agent in scenario.agents]
    if scenario.setup:
        lines.append("  private setup data for: " + ", ".join(str(owner) for owner in scenario.setup))
    lines.append("  faults:" if scenario.inject else "  faults: none")
    for fault in scenario.inject:
        known = "" if fault.action in faults.names() else "  [no such fault action]"
        lines.append(f"    - turn {fault.at_turn}: {fault.action} -> {fault.target} {fault.params or ''}".rstrip() + known)
    lines.append("  assertions:" if scenario.assertions else "  assertions: none")
    for assertion in scenario.assertions:
        known = "" if assertion.name in checkers.names() else "  [no checker registered under this name]"
        lines.append(f"    - {assertion.name} {assertion.params or ''}".rstrip() + known)
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
