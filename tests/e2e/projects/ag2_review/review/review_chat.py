"""The group chat of the writer and the critic, who are defined in team.py."""

from autogen import GroupChat

from team import critic, writer

chat = GroupChat(agents=[writer, critic], messages=[], max_round=4)
