"""Wires the team into one group chat under a manager."""

from autogen import GroupChat, GroupChatManager

from config import llm_config
from team.operator import user_proxy
from team.reviewers import critic, make_editor
from team.writers import planner, writer

editor = make_editor(llm_config)

group_chat = GroupChat(
    agents=[user_proxy, planner, writer, critic, editor],
    messages=[],
    max_round=12,
    speaker_selection_method="round_robin",
)
manager = GroupChatManager(groupchat=group_chat, llm_config=llm_config)
