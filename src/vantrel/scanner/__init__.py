"""Framework scanners: each module exports one FrameworkScanner subclass; none registers anything at import."""

SCANNERS = ("crewai", "langgraph", "autogen")
