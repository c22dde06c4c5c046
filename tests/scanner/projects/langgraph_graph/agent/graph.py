"""Builds the support graph: a classifier routes each ticket to a specialist, a reviewer checks the answer."""

from langgraph.graph import END, START, StateGraph
from langgraph.checkpoint.memory import MemorySaver

from agent.nodes import (
    billing_agent,
    classify,
    escalate,
    review_answer,
    review_done,
    route_by_category,
    technical_agent,
)
from agent.state import SupportState


def build_graph():
    workflow = StateGraph(SupportState)

    workflow.add_node("classifier", classify)
    workflow.add_node("billing", billing_agent)
    workflow.add_node("technical", technical_agent)
    workflow.add_node("reviewer", review_answer)
    workflow.add_node(escalate)

    workflow.add_edge(START, "classifier")
    workflow.add_conditional_edges(
        "classifier",
        route_by_category,
        {"billing": "billing", "technical": "technical", "other": "escalate"},
    )
    workflow.add_edge("billing", "reviewer")
    workflow.add_edge("technical", "reviewer")
    workflow.add_conditional_edges("reviewer", review_done, {"done": END, "retry": "classifier"})
    workflow.add_edge("escalate", END)

    return workflow.compile(checkpointer=MemorySaver())


graph = build_graph()
