"""A two-node LangGraph graph whose nodes bear their functions' names: add_node("planner", planner), add_node(reviewer)."""

from langgraph.graph import END, START, StateGraph


def _heard(state: dict) -> str:
    message = state["messages"][-1]
    return message["content"] if isinstance(message, dict) else message.content


def planner(state: dict) -> dict:
    step = state.get("steps", 0) + 1
    return {"steps": step, "messages": [{"role": "assistant", "content":
            f"Plan {step} for ticket-7, after: {_heard(state)[:30]}"}]}


def reviewer(state: dict) -> dict:
    step = state.get("steps", 0) + 1
    return {"steps": step, "messages": [{"role": "assistant", "content":
            f"Review {step} of ticket-7: the plan is done and agreed."}]}


graph = StateGraph(dict)
graph.add_node("planner", planner)
graph.add_node(reviewer)
graph.add_edge(START, "planner")
graph.add_edge("planner", "reviewer")
graph.add_edge("reviewer", END)
app = graph.compile()
