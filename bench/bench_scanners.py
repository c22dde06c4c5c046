"""Times can_scan and scan of each framework scanner on a generated project of 2,000 files."""

from __future__ import annotations

import ast
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

from vantrel.scanner.autogen import AutoGenScanner
from vantrel.scanner.base import FrameworkScanner
from vantrel.scanner.crewai import CrewAIScanner
from vantrel.scanner.langgraph import LangGraphScanner

FILES = 2_000
AGENT_FILE_EVERY = 4  # one file in four defines agents; the rest is ordinary project code
ROUNDS = 3

PLAIN = '''\
"""Helpers of module {i}."""

import json
from dataclasses import dataclass


@dataclass
class Record{i}:
    key: str
    value: int = 0

    def render(self) -> str:
        return json.dumps({{"key": self.key, "value": self.value}})


def load_{i}(rows: list[dict]) -> list[Record{i}]:
    out = []
    for row in rows:
        if row.get("skip"):
            continue
        out.append(Record{i}(key=str(row["key"]), value=int(row.get("value", 0))))
    return out


def total_{i}(records: list[Record{i}]) -> int:
    return sum(r.value for r in records if r.value > 0)
'''

AGENTS = {
    "crewai": '''\
from crewai import Agent, Crew, Task
from crewai.project import CrewBase, agent, crew

analyst_{i} = Agent(role="Analyst {i}", goal="Find figures", backstory="Careful.")
writer_{i} = Agent(name="Writer {i}", role="Writer", goal="Write it up")


@CrewBase
class Team{i}:
    @agent
    def reviewer(self) -> Agent:
        return Agent(config=self.agents_config["reviewer"])

    @crew
    def crew(self) -> Crew:
        return Crew(agents=self.agents, tasks=self.tasks)
''',
    "langgraph": '''\
from langgraph.graph import END, START, StateGraph


def build_{i}():
    graph = StateGraph(dict)
    graph.add_node("plan_{i}", plan)
    graph.add_node("act_{i}", act)
    graph.add_node("check_{i}", check)
    graph.add_edge(START, "plan_{i}")
    graph.add_edge("plan_{i}", "act_{i}")
    graph.add_edge("act_{i}", "check_{i}")
    graph.add_edge("check_{i}", END)
    return graph.compile()
''',
    "autogen": '''\
from autogen import AssistantAgent, GroupChat, GroupChatManager, UserProxyAgent

planner_{i} = AssistantAgent(name="planner_{i}", system_message="You plan the work.", llm_config=cfg)
coder_{i} = AssistantAgent(name="coder_{i}", system_message="You write the code.", llm_config=cfg)
user_{i} = UserProxyAgent(name="user_{i}", human_input_mode="NEVER")
chat_{i} = GroupChat(agents=[planner_{i}, coder_{i}, user_{i}], messages=[], max_round=8)
manager_{i} = GroupChatManager(groupchat=chat_{i}, llm_config=cfg)
''',
}

SCANNERS: list[FrameworkScanner] = [CrewAIScanner(), LangGraphScanner(), AutoGenScanner()]


def generate(root: Path, word: str) -> list[Path]:
    paths = []
    for i in range(FILES):
        path = root / word / f"pkg{i // 100:02d}" / f"module_{i:04d}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        template = AGENTS[word] if i % AGENT_FILE_EVERY == AGENT_FILE_EVERY - 1 else PLAIN
        path.write_text(template.format(i=i), encoding="utf-8")
        paths.append(path)
    return paths


def best(run: Callable[[], object]) -> float:
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def read_and_parse(paths: list[Path], word: str) -> None:
    """The least any scan does: read every file, parse those that mention the framework."""
    for path in paths:
        source = path.read_text(encoding="utf-8", errors="ignore")
        if word in source:
            ast.parse(source, filename=str(path))


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        print(f"{FILES} files per project, one in {AGENT_FILE_EVERY} defining agents; best of {ROUNDS} rounds")
        print(f"{'scanner':<10} {'can_scan (match last)':>22} {'scan':>10} {'agents':>7} {'read+parse floor':>17}")
        for scanner in SCANNERS:
            word = scanner.framework_name
            paths = generate(root, word)
            # can_scan's worst case: every plain file is read and only the last one matches.
            plain_first = [p for p in paths if word not in p.read_text()] + [paths[AGENT_FILE_EVERY - 1]]
            assert scanner.can_scan(plain_first)
            result = scanner.scan(paths)
            can_scan_time = best(lambda: scanner.can_scan(plain_first))
            scan_time = best(lambda: scanner.scan(paths))
            floor = best(lambda: read_and_parse(paths, word))
            print(
                f"{word:<10} {can_scan_time * 1000:>19.1f} ms {scan_time * 1000:>7.1f} ms "
                f"{len(result.agents):>7} {floor * 1000:>14.1f} ms"
            )


if __name__ == "__main__":
    main()
