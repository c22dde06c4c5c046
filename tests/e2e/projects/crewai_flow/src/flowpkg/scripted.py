"""A language model that answers at once with a fixed sentence about the last message it was shown."""

from crewai.llms.base_llm import BaseLLM


class ScriptedLLM(BaseLLM):
    def call(self, messages, tools=None, callbacks=None, available_functions=None, from_task=None,
             from_agent=None, response_model=None, **kwargs):
        texts = [m["content"] for m in messages if isinstance(m, dict)] if isinstance(messages, list) else [messages]
        asked = next((t for t in reversed(texts) if "Message from" in t or "brief" in t), texts[-1])
        role = getattr(from_agent, "role", "Agent")
        self.calls = getattr(self, "calls", 0) + 1
        closing = " The brief is done and agreed." if role == "Writer" else ""
        return f"Thought: I can answer.\nFinal Answer: {role} answer {self.calls} on: {asked.splitlines()[-1][:40]}.{closing}"

    def supports_function_calling(self) -> bool:
        return False

    def supports_stop_words(self) -> bool:
        return False

    def get_context_window_size(self) -> int:
        return 8192
