"""A node run as an agent is handed what a real LangGraph graph hands it beside its state."""

import asyncio
import dataclasses
import warnings
from typing import Annotated, Any, Optional

import pydantic
import pytest

pytest.importorskip("langgraph")

from langchain_core.runnables import RunnableConfig  # noqa: E402
from langgraph.graph import START, MessagesState, StateGraph  # noqa: E402
from langgraph.graph.message import add_messages  # noqa: E402
from langgraph.runtime import Runtime  # noqa: E402
from langgraph.store.base import BaseStore  # noqa: E402
from langgraph.store.memory import InMemoryStore  # noqa: E402
from langgraph.types import StreamWriter  # noqa: E402

from vantrel.adapters.langgraph import LangGraphNodeAgent  # noqa: E402

#: What the nodes below were handed beside their state, one mapping per call.
HANDED: list[dict[str, Any]] = []


def handed(given: dict[str, Any]) -> dict[str, Any]:
    HANDED.append({name: value for name, value in given.items() if name not in ("state", "self")})
    return {"messages": [("ai", "noted")]}


@dataclasses.dataclass
class Context:
    user_id: str = "u-1"


def state_only(state): return handed(locals())
def untyped_config(state, config): return handed(locals())
def typed_config(state, config: RunnableConfig): return handed(locals())
def config_and_store(state, config: RunnableConfig, store: BaseStore): return handed(locals())
def runtime(state, runtime: Runtime[Context]): return handed(locals())
def keyword_only(state, *, writer: StreamWriter, store: Optional[BaseStore] = None): return handed(locals())
def previous_and_untyped_writer(state, previous, writer): return handed(locals())
def config_typed_otherwise(state, config: dict | None = None): return handed(locals())
def text_annotations(state, config: "RunnableConfig", store: "Optional[BaseStore]", runtime: "Runtime[Context]"):
    return handed(locals())
def text_config_typed_otherwise(state, config: "RunnableConfig | None" = None): return handed(locals())
async def async_config(state, config: RunnableConfig | None): return handed(locals())


class Reviewer:
    def review(self, state, config: RunnableConfig, store: BaseStore): return handed(locals())


def kinds(given: dict[str, Any]) -> dict[str, Any]:
    """What a node was handed, by kind: enough to tell a graph's call from ours."""
    def kind(value: Any) -> Any:
        if isinstance(value, dict):
            return ("config", bool(value["configurable"]["thread_id"]))
        if isinstance(value, BaseStore):
            return "store"
        if isinstance(value, Runtime):
            return ("runtime", value.context, isinstance(value.store, BaseStore))
        return "writer" if callable(value) else value
    return {name: kind(value) for name, value in given.items()}


@pytest.mark.parametrize("node", [
    state_only, untyped_config, typed_config, config_and_store, runtime, keyword_only, previous_and_untyped_writer,
    config_typed_otherwise, text_annotations, text_config_typed_otherwise, async_config, Reviewer().review,
], ids=lambda node: node.__name__)
def test_a_node_is_handed_what_its_graph_hands_it(node: Any) -> None:
    HANDED.clear()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # LangGraph's note on a config typed otherwise
        graph = StateGraph(MessagesState, context_schema=Context)
        graph.add_node("n", node)
        graph.add_edge(START, "n")
        run = graph.compile(store=InMemoryStore()).ainvoke(
            {"messages": [("user", "hi")]}, {"configurable": {"thread_id": "t-1"}}, context=Context())
        asyncio.run(run)
    assert LangGraphNodeAgent("n", node).respond({"sender": "user", "content": "hi"}) == "noted"
    by_graph, by_us = HANDED
    assert kinds(by_us) == kinds(by_graph)


def test_the_nodes_of_one_module_share_each_run_as_the_nodes_of_one_graph_do() -> None:
    def write(state, config: RunnableConfig, store: BaseStore):
        store.put(("notes",), config["configurable"]["thread_id"], {"by": "writer"})
        return {"answer": "written"}

    def read(state, config: RunnableConfig, runtime: Runtime[Context]):
        assert runtime.execution_info.thread_id == config["configurable"]["thread_id"]
        note = runtime.store.get(("notes",), config["configurable"]["thread_id"])
        return {"answer": f"{config['configurable']['thread_id']} {note.value['by'] if note else 'nothing'}"}

    writer, reader = LangGraphNodeAgent("writer", write), LangGraphNodeAgent("reader", read)
    threads = []
    for _run in range(2):
        writer.reset()
        reader.reset()
        thread, seen = reader.respond({"content": "first"}).split()
        assert seen == "nothing"
        writer.respond({"content": "note this"})
        assert reader.respond({"content": "again"}) == f"{thread} writer"
        threads.append(thread)
    assert threads[0] != threads[1]


def test_a_context_that_needs_values_is_none_as_in_a_graph_run_without_one() -> None:
    @dataclasses.dataclass
    class Needs:
        user_id: str

    def node(state, runtime: Runtime[Needs]):
        return {"answer": repr(runtime.context)}

    assert LangGraphNodeAgent("n", node).respond({"content": "x"}) == "None"


@dataclasses.dataclass
class Talk:
    messages: Annotated[list, add_messages] = dataclasses.field(default_factory=list)
    topic: str = "none"


class Chat(pydantic.BaseModel):
    messages: Annotated[list, add_messages] = []
    topic: str = "none"


#: The states the nodes below were handed, one per call.
STATES: list[Any] = []


def dataclass_state(state: Talk): return STATES.append(state) or {"messages": [("ai", "noted")]}
def pydantic_state(state: Chat): return STATES.append(state) or {"messages": [("ai", "noted")]}
def text_annotated_state(state: "Talk"): return STATES.append(state) or {"messages": [("ai", "noted")]}


@pytest.mark.parametrize(("node", "schema"), [(dataclass_state, Talk), (pydantic_state, Chat),
                                              (text_annotated_state, Talk)], ids=lambda case: case.__name__)
def test_a_node_gets_its_state_as_the_class_its_annotation_names(node: Any, schema: type) -> None:
    graph = StateGraph(schema)
    graph.add_node("n", node)
    graph.add_edge(START, "n")
    STATES.clear()
    graph.compile().invoke({"messages": [("user", "hi")], "topic": "refunds"})
    LangGraphNodeAgent("n", node, initial_state={"topic": "refunds"}).respond({"sender": "user", "content": "hi"})
    by_graph, by_us = STATES
    assert type(by_us) is type(by_graph) is schema
    assert (by_us.topic, [m.content for m in by_us.messages]) == ("refunds", ["hi"])
