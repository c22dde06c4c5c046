"""A writer at the top level, and a helper that only exists while main() runs."""

from autogen import Agent, ConversableAgent, GroupChat


def write_draft(recipient, messages, sender, config):
    return True, "Draft of the release notes: done and agreed."


writer = ConversableAgent(name="writer", system_message="Writes release notes.", llm_config=False,
                          human_input_mode="NEVER")
writer.register_reply([Agent, None], write_draft)


def main():
    helper = ConversableAgent(name="helper", system_message="Helps.", llm_config=False, human_input_mode="NEVER")
    return GroupChat(agents=[writer, helper], messages=[], max_round=4)
