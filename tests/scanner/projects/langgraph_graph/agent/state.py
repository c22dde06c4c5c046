"""The state every node of the support graph reads and extends."""

from typing import Annotated, TypedDict

from langgraph.graph.message import add_messages


class SupportState(TypedDict):
    messages: Annotated[list, add_messages]
    category: str
    resolved: bool
