"""Answers one support ticket from the command line."""

import sys

from agent.graph import graph


def main() -> None:
    ticket = " ".join(sys.argv[1:]) or "I was charged twice for my billing period."
    config = {"configurable": {"thread_id": "cli"}}
    result = graph.invoke({"messages": [("user", ticket)]}, config)
    print(result["messages"][-1].content)


if __name__ == "__main__":
    main()
