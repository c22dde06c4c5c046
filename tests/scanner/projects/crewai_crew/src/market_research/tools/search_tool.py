"""A tool the analyst uses to look market figures up."""

from crewai.tools import BaseTool
from pydantic import BaseModel, Field


class MarketSearchInput(BaseModel):
    query: str = Field(..., description="What to look up")


class MarketSearchTool(BaseTool):
    name: str = "Market search"
    description: str = "Looks up market figures by keyword."
    args_schema: type[BaseModel] = MarketSearchInput

    def _run(self, query: str) -> str:
        return f"Figures for {query}: none cached."
