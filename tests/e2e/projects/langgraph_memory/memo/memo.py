"""A two-node LangGraph graph whose nodes take what the graph hands them beside the state, as the
LangGraph academy's memory agents and the react-agent template do: the run config and the store,
and a runtime carrying the store and the context."""

from __future__ import annotations

from dataclasses import dataclass

from langchain_core.runnables import RunnableConfig
from langgraph.graph import END, START, MessagesState, StateGraph
from langgraph.runtime import Runtime
from langgraph.store.base import BaseStore


@dataclass
class Context:
    ticket: str = "ticket-9"


def note_taker(state: MessagesState, config: RunnableConfig, store: BaseStore) -> dict:
    notes = ("notes", config["configurable"]["thread_id"])
    count = len(store.search(notes)) + 1
    store.put(notes, f"note-{count}", {"text": state["messages"][-1].content[:40]})
    return {"messages": [("ai", f"Note {count} filed on ticket-9.")]}


def answerer(state: MessagesState, config: RunnableConfig, runtime: Runtime[Context]) -> dict:
    notes = runtime.store.search(("notes", config["configurable"]["thread_id"]))
    if not notes:
        return {"messages": [("ai", "No notes reached me yet.")]}
    return {"messages": [("ai", f"Answer on {runtime.context.ticket} from {len(notes)} notes: done and agreed.")]}


graph = StateGraph(MessagesState, context_schema=Context)
graph.add_node("notes", note_taker)
graph.add_node("answer", answerer)
graph.add_edge(START, "notes")
graph.add_edge("notes", "answer")
graph.add_edge("answer", END)
app = graph.compile()
