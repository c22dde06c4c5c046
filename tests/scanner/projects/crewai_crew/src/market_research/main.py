#!/usr/bin/env python
"""Runs the market research crew; `crewai run` calls `run`."""

import sys

from market_research.crew import MarketResearchCrew


def run() -> None:
    inputs = {"market": sys.argv[1] if len(sys.argv) > 1 else "electric bikes"}
    MarketResearchCrew().crew().kickoff(inputs=inputs)


if __name__ == "__main__":
    run()
