"""Model settings shared by every agent of the team."""

import autogen

config_list = autogen.config_list_from_json("OAI_CONFIG_LIST", filter_dict={"model": ["gpt-4o"]})
llm_config = {"config_list": config_list, "temperature": 0.2, "timeout": 120}
