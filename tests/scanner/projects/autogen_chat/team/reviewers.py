"""The agents that review the draft."""

import autogen
from autogen import ConversableAgent

from config import llm_config

critic = autogen.AssistantAgent(
    name="Critic",
    system_message="You review the writer's draft for accuracy and tone. Reply APPROVED when it is ready.",
    llm_config=llm_config,
)


def make_editor(llm_config: dict) -> ConversableAgent:
    editor = ConversableAgent("Editor", system_message="You fix grammar and nothing else.", llm_config=llm_config)
    return editor
