"""Agents that check the crew's work before it leaves the building."""

from crewai import Agent
from crewai.tools import tool


@tool("Source lookup")
def source_lookup(claim: str) -> str:
    """Finds where a claim came from."""
    return f"No source on file for: {claim}"


fact_checker = Agent(
    role="Fact-Checker",
    goal="Make sure every figure in the brief has a source",
    backstory="Spent ten years on a newspaper's research desk.",
    tools=[source_lookup],
)


def make_steward(config: dict) -> Agent:
    steward = Agent(config=config, name="Data Steward", role=f"{config['team']} data steward")
    return steward
