"""The node functions of the support graph: each takes the state and returns an update."""

from langchain_core.messages import AIMessage

from agent.state import SupportState

CATEGORIES = ("billing", "technical")


def classify(state: SupportState) -> dict:
    text = state["messages"][-1].content.lower()
    category = next((c for c in CATEGORIES if c in text), "other")
    return {"category": category}


def billing_agent(state: SupportState) -> dict:
    return {"messages": [AIMessage("I have refunded the duplicate charge.")]}


def technical_agent(state: SupportState) -> dict:
    return {"messages": [AIMessage("Please restart the router and try again.")]}


def review_answer(state: SupportState) -> dict:
    return {"resolved": bool(state["messages"][-1].content)}


def escalate(state: SupportState) -> dict:
    return {"messages": [AIMessage("A person from our team will contact you.")], "resolved": True}


def route_by_category(state: SupportState) -> str:
    return state["category"]


def review_done(state: SupportState) -> str:
    return "done" if state["resolved"] else "retry"
