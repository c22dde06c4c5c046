"""Market research crew: an analyst gathers figures, a writer turns them into a brief."""

from crewai import Agent, Crew, Process, Task
from crewai.project import CrewBase, agent, crew, task

from market_research.reviewers import fact_checker, make_steward
from market_research.tools.search_tool import MarketSearchTool


@CrewBase
class MarketResearchCrew:
    """Researches one market and writes a short brief about it."""

    agents_config = "config/agents.yaml"
    tasks_config = "config/tasks.yaml"

    @agent
    def market_analyst(self) -> Agent:
        return Agent(
            config=self.agents_config["market_analyst"],
            tools=[MarketSearchTool()],
            verbose=True,
        )

    @agent
    def brief_writer(self) -> Agent:
        return Agent(
            role="Brief Writer",
            goal="Turn the analyst's findings into a one-page brief",
            backstory="A former trade journalist who writes plainly.",
            allow_delegation=False,
        )

    @agent
    def data_steward(self) -> Agent:
        return make_steward(self.agents_config["data_steward"])

    @task
    def research_task(self) -> Task:
        return Task(config=self.tasks_config["research_task"])

    @task
    def writing_task(self) -> Task:
        return Task(config=self.tasks_config["writing_task"], output_file="brief.md")

    @crew
    def crew(self) -> Crew:
        return Crew(
            agents=[*self.agents, fact_checker],
            tasks=self.tasks,
            process=Process.sequential,
            verbose=True,
        )
