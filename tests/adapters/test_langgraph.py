"""A LangGraph node function run as an agent over a graph state kept per run."""

from __future__ import annotations

import dataclasses
import sys

import pytest

from vantrel.adapters.langgraph import LangGraphNodeAgent, StateClassError


def content(message: object) -> str:
    """A message's text, whether LangChain holds it as a message object or it is a mapping."""
    return message["content"] if isinstance(message, dict) else message.content  # type: ignore[attr-defined]


def counter(state: dict) -> dict:
    count = state.get("count", 0) + 1
    heard = content(state["messages"][-1])
    return {"count": count, "messages": [{"role": "assistant", "content": f"#{count}: heard {heard}"}]}


def test_state_carries_across_turns_and_resets_between_runs() -> None:
    node = LangGraphNodeAgent("counter", counter, initial_state={"count": 10})
    assert node.respond({"turn": 1, "sender": "a", "content": "hi"}) == "#11: heard hi"
    assert node.respond({"turn": 2, "sender": "a", "content": "again"}) == "#12: heard again"
    assert node.state["count"] == 12
    assert [content(m) for m in node.state["messages"]] == ["hi", "#11: heard hi", "again", "#12: heard again"]
    node.reset()
    assert node.state == {"count": 10}
    assert node.respond({"turn": 1, "sender": "a", "content": "new run"}) == "#11: heard new run"


def test_async_nodes_commands_and_plain_returns() -> None:
    async def later(state: dict) -> dict:
        return {"answer": "awaited"}

    class Command:
        update = {"messages": [{"content": "from a command"}]}

    assert LangGraphNodeAgent("a", later).respond({"content": "x"}) == "awaited"
    assert LangGraphNodeAgent("c", lambda state: Command()).respond({"content": "x"}) == "from a command"
    assert LangGraphNodeAgent("t", lambda state: "just text").respond({"content": "x"}) == "just text"


def test_a_node_that_is_not_callable_is_refused() -> None:
    with pytest.raises(TypeError, match="^node 'n' needs a callable node function, got str$"):
        LangGraphNodeAgent("n", "not_a_function")


def test_messages_take_langchain_form_where_it_is_installed() -> None:
    messages = pytest.importorskip("langchain_core.messages")
    seen = []
    node = LangGraphNodeAgent("n", lambda state: seen.append(state["messages"]) or {"messages": [("ai", "ok")]})
    node.respond({"sender": "planner", "content": "hello"})
    node.respond({"sender": "planner", "content": "again"})
    first, reply, second = seen[1]
    assert isinstance(first, messages.HumanMessage) and (first.content, first.name) == ("hello", "planner")
    assert isinstance(reply, messages.AIMessage) and reply.content == "ok"


def test_plain_nodes_need_no_langgraph(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in ["langgraph", *(name for name in sys.modules if name.startswith("langgraph."))]:
        monkeypatch.setitem(sys.modules, name, None)

    def with_config(state: dict, config: dict | None = None) -> dict:
        return {"answer": "ok" if config is None else "config given"}

    def with_store(state: dict, store) -> dict:  # noqa: ANN001  (any annotation: the store is handed)
        return {"answer": "unreachable"}

    # A config typed otherwise than LangGraph's own is not handed, as a graph would not hand it.
    assert LangGraphNodeAgent("n", with_config).respond({"content": "x"}) == "ok"
    assert LangGraphNodeAgent("n", lambda state, config: {"answer": config["configurable"]["thread_id"]}
                              ).respond({"content": "x"}) != ""
    with pytest.raises(ImportError, match="langgraph"):
        LangGraphNodeAgent("n", with_store)


@dataclasses.dataclass
class Topic:
    messages: list
    topic: str


def on_topic(state: Topic) -> dict:
    return {"messages": [{"role": "assistant", "content": state.topic}]}


def test_a_state_class_that_cannot_be_built_names_the_node_and_where_it_is() -> None:
    line = on_topic.__code__.co_firstlineno
    with pytest.raises(StateClassError, match=(rf"^node 'writer' \(.*test_langgraph.py:{line}\) takes its state as "
                                               r"Topic, which cannot be built from the run's state: TypeError: .*"
                                               r"'topic'.*initial_state=")):
        LangGraphNodeAgent("writer", on_topic).respond({"turn": 1, "sender": "a", "content": "hi"})
    seeded = LangGraphNodeAgent("writer", on_topic, initial_state={"topic": "tides"})
    assert seeded.respond({"turn": 1, "sender": "a", "content": "hi"}) == "tides"
