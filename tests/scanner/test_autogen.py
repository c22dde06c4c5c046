"""AutoGen scanner: agent instantiations, import lines and the group-chat entry file."""

from __future__ import annotations

import ast

import pytest

from vantrel.scanner import autogen
from vantrel.scanner.base import AgentInfo, ScanResult

HEADER = "from autogen import AssistantAgent, ConversableAgent, GroupChat, UserProxyAgent\n"
EXAMPLE = """\
from autogen import AssistantAgent, UserProxyAgent, GroupChat
researcher = AssistantAgent(name="researcher", system_message="...")
writer = AssistantAgent(name="writer", system_message="...")
group_chat = GroupChat(agents=[researcher, writer], messages=[])
"""
#: The classes whose instances count as agents; a project's own subclass or a manager does not.
AGENT_CLASSES = ["AssistantAgent", "UserProxyAgent", "ConversableAgent", "CompressibleAgent", "GPTAssistantAgent",
                 "RetrieveAssistantAgent", "RetrieveUserProxyAgent", "TeachableAgent"]
LONG = "x" * 199 + "yz" + "w" * 49  # 250 characters; the 200th is "y"


def rows(result: ScanResult) -> list[tuple[str, str, str, list[tuple[str, str]]]]:
    """Each agent as (name, role, variable_name, extra items in order)."""
    return [(a.name, a.role, a.variable_name, list(a.extra.items())) for a in result.agents]


def test_documented_example(write) -> None:
    path = write("chat.py", EXAMPLE)
    scanner = autogen.AutoGenScanner()
    assert scanner.can_scan([path]) is True

    def agent(name: str) -> AgentInfo:
        return AgentInfo(
            name=name,
            role="...",
            framework="autogen",
            source_file=str(path),
            variable_name=name,
            extra={"system_message": "...", "class": "AssistantAgent"},
        )

    assert scanner.scan([path]) == ScanResult(
        framework="autogen",
        agents=[agent("researcher"), agent("writer")],
        entry_file=str(path),
        raw_imports=["from autogen import AssistantAgent, UserProxyAgent, GroupChat"],
    )


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(
            "a = autogen.UserProxyAgent(name='ops')",
            [("ops", "", "a", [("class", "UserProxyAgent")])],
            id="through the module",
        ),
        pytest.param(
            "critic = ConversableAgent(name='', system_message=PROMPT)",
            [("", "", "critic", [("class", "ConversableAgent")])],
            id="empty name kept, message by variable",
        ),
        pytest.param(
            "a = AssistantAgent('Named', system_message=f'{x}')\nb = AssistantAgent(name=NAME)",
            [("a", "", "a", [("class", "AssistantAgent")]), ("b", "", "b", [("class", "AssistantAgent")])],
            id="name not a keyword text",
        ),
        pytest.param(
            f"a = AssistantAgent(system_message='{LONG}')\nb = AssistantAgent(system_message='{LONG[:200]}')",
            [
                ("a", LONG[:200], "a", [("system_message", LONG), ("class", "AssistantAgent")]),
                ("b", LONG[:200], "b", [("system_message", LONG[:200]), ("class", "AssistantAgent")]),
            ],
            id="role cut to 200 characters",
        ),
        pytest.param(
            "a = AssistantAgent(name='x')\na = AssistantAgent(name='y')",
            [("x", "", "a", [("class", "AssistantAgent")]), ("y", "", "a", [("class", "AssistantAgent")])],
            id="same variable twice",
        ),
        pytest.param(
            "def build():\n    inner = UserProxyAgent(name='inner')\nouter = UserProxyAgent(name='outer')",
            [("outer", "", "outer", [("class", "UserProxyAgent")]), ("inner", "", "inner", [("class", "UserProxyAgent")])],
            id="module level before function bodies",
        ),
        pytest.param(
            "a = b = AssistantAgent()\nc: AssistantAgent = AssistantAgent()\nself.d = AssistantAgent()\n"
            "agents['e'] = AssistantAgent()\nf, g = AssistantAgent(), AssistantAgent()\n"
            "team = [AssistantAgent()]\nAssistantAgent()",
            [],
            id="not single-name assignments",
        ),
        pytest.param(
            "from autogen import AssistantAgent as AA\na = AA(name='a')\n"
            "class Custom(ConversableAgent): ...\nb = Custom(name='b')\nc = assistantagent(name='c')",
            [],
            id="aliases and subclasses",
        ),
        pytest.param(
            "\n".join(f"a{i} = {cls}()" for i, cls in enumerate(AGENT_CLASSES + ["GroupChatManager", "MyAgent"])),
            [(f"a{i}", "", f"a{i}", [("class", cls)]) for i, cls in enumerate(AGENT_CLASSES)],
            id="every agent class",
        ),
    ],
)
def test_agents(write, body: str, expected: list) -> None:
    assert rows(autogen.AutoGenScanner().scan([write("team.py", HEADER + body)])) == expected


@pytest.mark.parametrize(
    ("source", "imports", "lines"),
    [
        ("import autogen as ag", True, []),
        ("from autogen import AssistantAgent as AA, GroupChat", True, ["from autogen import AssistantAgent, GroupChat"]),
        ("from autogen.agentchat.contrib.teachable_agent import *", True, ["from autogen.agentchat.contrib.teachable_agent import *"]),
        ("from ..pyautogen_ext import x", True, ["from pyautogen_ext import x"]),
        ("from . import autogen", False, []),
        ("import AutoGen", False, []),
        ("if x:\n    from autogen import A\nfrom autogen import B", True, ["from autogen import B", "from autogen import A"]),
    ],
)
def test_import_test_and_lines(source: str, imports: bool, lines: list[str]) -> None:
    tree = ast.parse(source)
    assert autogen._has_autogen_import(tree) is imports
    assert autogen._collect_autogen_imports(tree) == lines


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        ("chat = GroupChat(agents=[], messages=[])", True),
        ("chat = autogen.GroupChat()", True),
        ("manager = GroupChatManager(groupchat=chat)", False),
        ("kind = GroupChat", False),
        ("class Chat(GroupChat): ...", False),
    ],
)
def test_groupchat(source: str, expected: bool) -> None:
    assert autogen._has_groupchat(ast.parse(source)) is expected


def test_extract_kwargs() -> None:
    call = ast.parse("A(name='n', system_message=f'{x}', llm_config=cfg, max=3, **more, note='')").body[0].value
    assert autogen._extract_kwargs(call) == {"name": "n", "note": ""}


def test_entry_file(write) -> None:
    agents = write("agents.py", HEADER + "a = AssistantAgent(name='a')\n")
    manager_only = write("manager.py", HEADER + "m = GroupChatManager(groupchat=None)\n")
    chat = write("chat.py", HEADER + "c = GroupChat(agents=[a], messages=[])\n")
    later = write("later.py", HEADER + "d = GroupChat(agents=[], messages=[])\n")
    scanner = autogen.AutoGenScanner()
    assert scanner.scan([agents, manager_only, chat, later]).entry_file == str(chat)
    assert scanner.scan([manager_only, agents]).entry_file == str(agents)


def test_group_chat_project(project_files) -> None:
    files = project_files("autogen_chat")
    scanner = autogen.AutoGenScanner()
    assert scanner.can_scan(files) is True
    writer_message = (
        "You are the writer of a science magazine for curious teenagers. "
        "Write each section the planner gives you in plain words, with one concrete example per section, "
        "no more than one hundred words per section, and no jargon unless you explain it in the same sentence. "
        "When the critic asks for changes, rewrite only the sections it names."
    )
    critic_message = "You review the writer's draft for accuracy and tone. Reply APPROVED when it is ready."
    editor_message = "You fix grammar and nothing else."

    def agent(name: str, source_file: str, variable_name: str, cls: str, message: str = "") -> AgentInfo:
        extra = {"system_message": message, "class": cls} if message else {"class": cls}
        return AgentInfo(
            name=name,
            role=message[:200],
            framework="autogen",
            source_file=source_file,
            variable_name=variable_name,
            extra=extra,
        )

    assert len(writer_message) > 200
    assert scanner.scan(files) == ScanResult(
        framework="autogen",
        agents=[
            agent("Operator", "team/operator.py", "user_proxy", "UserProxyAgent"),
            agent("Critic", "team/reviewers.py", "critic", "AssistantAgent", critic_message),
            agent("editor", "team/reviewers.py", "editor", "ConversableAgent", editor_message),
            agent("Planner", "team/writers.py", "planner", "AssistantAgent"),
            agent("Writer", "team/writers.py", "writer", "AssistantAgent", writer_message),
        ],
        entry_file="chat.py",
        raw_imports=[
            "from autogen import GroupChat, GroupChatManager",
            "from autogen import UserProxyAgent",
            "from autogen import ConversableAgent",
            "from autogen import AssistantAgent",
        ],
    )
