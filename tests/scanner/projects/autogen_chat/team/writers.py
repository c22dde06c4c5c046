"""The agents that plan and write the explainer."""

from autogen import AssistantAgent

from config import llm_config

PLANNER_PROMPT = "You are the planner. Break the topic into three sections and hand them to the writer."

planner = AssistantAgent(
    name="Planner",
    system_message=PLANNER_PROMPT,
    llm_config=llm_config,
)

writer = AssistantAgent(
    name="Writer",
    system_message=(
        "You are the writer of a science magazine for curious teenagers. "
        "Write each section the planner gives you in plain words, with one concrete example per section, "
        "no more than one hundred words per section, and no jargon unless you explain it in the same sentence. "
        "When the critic asks for changes, rewrite only the sections it names."
    ),
    llm_config=llm_config,
)
