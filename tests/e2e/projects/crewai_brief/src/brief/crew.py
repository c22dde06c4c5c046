"""The crew class: its @agent methods build the agents from config/agents.yaml."""

from crewai import Agent, Crew, Task
from crewai.project import CrewBase, agent, crew, task

from .scripted import ScriptedLLM


@CrewBase
class BriefCrew:
    agents_config = "config/agents.yaml"
    tasks_config = "config/tasks.yaml"

    @agent
    def researcher(self) -> Agent:
        return Agent(config=self.agents_config["researcher"], llm=ScriptedLLM(model="scripted-researcher"))

    @agent
    def writer(self) -> Agent:
        return Agent(config=self.agents_config["writer"], llm=ScriptedLLM(model="scripted-writer"))

    @task
    def brief(self) -> Task:
        return Task(config=self.tasks_config["brief"])

    @crew
    def crew(self) -> Crew:
        return Crew(agents=self.agents, tasks=self.tasks)
