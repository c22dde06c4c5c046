"""The human's stand-in: starts the chat and runs any code the team writes."""

from autogen import UserProxyAgent

user_proxy = UserProxyAgent(
    name="Operator",
    human_input_mode="NEVER",
    max_consecutive_auto_reply=10,
    code_execution_config={"work_dir": "workspace", "use_docker": False},
    is_termination_msg=lambda message: "APPROVED" in (message.get("content") or ""),
)
