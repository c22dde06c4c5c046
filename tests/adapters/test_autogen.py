"""An AutoGen agent run as a scenario agent through its generate_reply."""

from __future__ import annotations

from typing import Any

import pytest

from vantrel.adapters.autogen import AutoGenAgent, HumanInputAsked


class Conversable:
    def __init__(self) -> None:
        self.calls: list[tuple[list[dict[str, Any]], Any]] = []
        self.resets = 0

    def generate_reply(self, messages: list[dict[str, Any]], sender: Any = None) -> object:
        self.calls.append((messages, sender))
        return {"content": f"reply {len(self.calls)}"} if len(self.calls) % 2 else f"reply {len(self.calls)}"

    def reset(self) -> None:
        self.resets += 1


def test_history_grows_within_a_run_and_resets() -> None:
    inner = Conversable()
    agent = AutoGenAgent("critic", inner)
    assert agent.respond({"sender": "", "content": "one"}) == "reply 1"
    assert agent.respond({"sender": "", "content": "two"}) == "reply 2"
    assert inner.calls[1][0] == [{"role": "user", "name": "", "content": "one"},
                                 {"role": "assistant", "name": "critic", "content": "reply 1"},
                                 {"role": "user", "name": "", "content": "two"}]
    assert inner.calls[1][1] is None  # no sender: the trigger for a reply to no agent
    agent.reset()
    assert inner.resets == 1
    agent.respond({"sender": "", "content": "three"})
    assert inner.calls[2][0] == [{"role": "user", "name": "", "content": "three"}]


@pytest.mark.parametrize("mode", ["ALWAYS", "TERMINATE"])
def test_an_agent_asking_a_person_fails_its_turn_and_never_reads_input(monkeypatch: pytest.MonkeyPatch,
                                                                        mode: str) -> None:
    autogen = pytest.importorskip("autogen")

    def no_stdin(*_args: Any) -> str:
        raise AssertionError("the run read standard input")

    monkeypatch.setattr("builtins.input", no_stdin)
    proxy = autogen.UserProxyAgent("user_proxy", human_input_mode=mode, code_execution_config=False,
                                   is_termination_msg=lambda message: True)
    agent = AutoGenAgent("user_proxy", proxy)
    with pytest.raises(HumanInputAsked, match=(f"agent 'user_proxy' asked a person for input \\(its human_input_mode "
                                               f"is '{mode}'\\).*human_input_mode = \"NEVER\"")):
        agent.respond({"sender": "", "content": "TERMINATE"})
    assert "get_human_input" not in vars(proxy)  # the agent is left as the project made it
    proxy.human_input_mode = "NEVER"
    assert isinstance(agent.respond({"sender": "", "content": "hello"}), str)
