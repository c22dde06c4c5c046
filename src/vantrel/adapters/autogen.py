"""Runs an AutoGen (AG2) agent as a scenario agent through its `generate_reply`."""

from __future__ import annotations

import contextlib
from typing import Any, Iterator, Mapping

from vantrel.adapters._text import reply_text
from vantrel.adapters.base import Agent


class AutoGenAgent(Agent):
    """Wraps a conversable agent: each message joins the run's history, and the agent's reply
    functions answer it with the sending agent (a stand-in of that name) as the sender."""

    def __init__(self, name: str, agent: Any) -> None:
        self.name = name
        self.agent = agent
        self._history: list[dict[str, Any]] = []
        self._peers: dict[str, Any] = {}

    def reset(self) -> None:
        """Forgets the run's conversation, and lets the agent reset its own counters."""
        self._history = []
        reset = getattr(self.agent, "reset", None)
        if callable(reset):
            reset()

    def respond(self, msg: Mapping[str, Any]) -> str:
        """The agent's reply to `msg` given the run's conversation so far. A run never waits for a
        person: where the agent would ask for human input, its turn fails with `HumanInputAsked`."""
        sender = str(msg.get("sender") or "")
        self._history.append({"role": "user", "name": sender, "content": str(msg.get("content") or "")})
        with _no_person(self.agent, self.name):
            reply = reply_text(self.agent.generate_reply(messages=list(self._history), sender=self._peer(sender)))
        self._history.append({"role": "assistant", "name": self.name, "content": reply})
        return reply

    def _peer(self, name: str) -> Any:
        """A silent agent named after the sender, so reply triggers by agent class or name match;
        None (the trigger for a reply to no agent) when there is no sender or AutoGen is missing."""
        if not name:
            return None
        if name not in self._peers:
            try:
                from autogen import ConversableAgent

                self._peers[name] = ConversableAgent(
                    name=name, llm_config=False, human_input_mode="NEVER", code_execution_config=False
                )
            except Exception:
                self._peers[name] = None
        return self._peers[name]


class HumanInputAsked(RuntimeError):
    """An agent asked a person for input during a run, which no run waits for."""


#: The methods through which an AG2 agent asks a person for input.
_ASKING = ("get_human_input", "a_get_human_input")


@contextlib.contextmanager
def _no_person(agent: Any, name: str) -> Iterator[None]:
    """While the agent replies, its requests for human input fail its turn in one line instead of
    waiting on standard input (which a CI job or pytest closes, and a terminal holds for ever)."""
    mode = getattr(agent, "human_input_mode", None)
    message = (f"agent {name!r} asked a person for input (its human_input_mode is {mode!r}), and a run never "
               f"waits for a person: set human_input_mode=\"NEVER\" where the project makes it, or in agents.py "
               f"after the agents are loaded: agents[{name!r}].agent.human_input_mode = \"NEVER\"")

    def refuse(*_args: Any, **_kwargs: Any) -> str:
        raise HumanInputAsked(message)

    async def refuse_async(*_args: Any, **_kwargs: Any) -> str:
        raise HumanInputAsked(message)

    own = getattr(agent, "__dict__", None)
    if not isinstance(own, dict):
        yield
        return
    saved = {method: own[method] for method in _ASKING if method in own}
    own.update(get_human_input=refuse, a_get_human_input=refuse_async)
    try:
        yield
    finally:
        for method in _ASKING:
            if method in saved:
                own[method] = saved[method]
            else:
                own.pop(method, None)
