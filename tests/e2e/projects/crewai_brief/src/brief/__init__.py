"""A researcher and a writer crew in CrewAI's project layout, whose language model is a deterministic stand-in."""
