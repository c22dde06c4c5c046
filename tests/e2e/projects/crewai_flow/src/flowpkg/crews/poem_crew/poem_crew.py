"""Two crew classes in the layout of a CrewAI flow (no __init__.py under crews/), each with a
`researcher` agent; the package's own modules are imported by its absolute name."""

from crewai import Agent, Crew, Task
from crewai.project import CrewBase, agent, crew, task

from flowpkg.constants import TOPIC
from flowpkg.scripted import ScriptedLLM  # the test puts the stand-in model here


@CrewBase
class PoemCrew:
    agents_config = "config/agents.yaml"
    tasks_config = "config/tasks.yaml"

    @agent
    def researcher(self) -> Agent:
        return Agent(config=self.agents_config["poem_researcher"], llm=ScriptedLLM(model="scripted-poem"))

    @task
    def poem(self) -> Task:
        return Task(config=self.tasks_config["poem"])

    @crew
    def crew(self) -> Crew:
        return Crew(agents=self.agents, tasks=self.tasks)


@CrewBase
class ReviewCrew:
    agents_config = "config/agents.yaml"

    @agent
    def researcher(self) -> Agent:
        return Agent(config=self.agents_config["review_researcher"], llm=ScriptedLLM(model="scripted-review"))


SUBJECT = f"A poem about {TOPIC}"
