"""The writer and the critic, replying through registered functions (no model)."""

from autogen import Agent, ConversableAgent


def _count(agent: ConversableAgent) -> int:
    agent.drafts = getattr(agent, "drafts", 0) + 1
    return agent.drafts


def write_draft(recipient, messages, sender, config):
    return True, f"Draft {_count(recipient)} of the release notes, after: {messages[-1]['content'][:30]}"


def critique(recipient, messages, sender, config):
    return True, f"Critique {_count(recipient)}: the notes are done and agreed."


writer = ConversableAgent(name="writer", system_message="Writes release notes.", llm_config=False,
                          human_input_mode="NEVER")
critic = ConversableAgent(name="critic", system_message="Reviews release notes.", llm_config=False,
                          human_input_mode="NEVER")
writer.register_reply([Agent, None], write_draft)
critic.register_reply([Agent, None], critique)
