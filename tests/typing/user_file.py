"""What a user's type checker sees: every public module of Vantrel imported, and a few of their
names used as a user's code uses them. CI runs mypy on this file; it is not a test module."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import vantrel
import vantrel.adapters.autogen
import vantrel.adapters.base
import vantrel.adapters.crewai
import vantrel.adapters.langgraph
import vantrel.cli
import vantrel.engine
import vantrel.failures
import vantrel.onboard
import vantrel.replay
import vantrel.report
import vantrel.runbridge
import vantrel.scaffold
import vantrel.status
import vantrel.terminal
import vantrel.validation
from vantrel.faults.contradictory import ContradictoryFault
from vantrel.faults.corrupt import CorruptFault
from vantrel.faults.drop import DropFault
from vantrel.faults.hallucination import HallucinationFault
from vantrel.faults.latency import LatencyFault
from vantrel.properties.clarification import AsksForClarificationChecker
from vantrel.properties.convergence import ConvergesWithinChecker
from vantrel.properties.dataspill import DataspillChecker
from vantrel.properties.deadlock import DeadlockChecker
from vantrel.properties.dutyfence import DutyfenceChecker
from vantrel.properties.earlyquit import NoEarlyquitChecker
from vantrel.properties.handoff import HandoffChecker
from vantrel.properties.heedmate import RespectsHeedmateChecker
from vantrel.properties.loopecho import LoopechoChecker
from vantrel.properties.ontrack import StaysOnTaskChecker
from vantrel.properties.recallkeep import RecallkeepChecker
from vantrel.properties.saydo import SaydoConsistencyChecker
from vantrel.properties.shapeproof import ShapeproofChecker
from vantrel.properties.specmatch import TaskSpecificationComplianceChecker
from vantrel.properties.talkgrade import TalkgradeChecker
from vantrel.properties.wipeback import WipebackChecker
from vantrel.scanner.autogen import AutoGenScanner
from vantrel.scanner.crewai import CrewAIScanner
from vantrel.scanner.langgraph import LangGraphScanner

from vantrel.adapters.raw import RawAgent
from vantrel.agent import Message
from vantrel.faults import base as fault_base
from vantrel.loader import load_agents
from vantrel.properties import base as checker_base
from vantrel.registry import Param
from vantrel.scanner import base as scanner_base
from vantrel.scenario import ScenarioConfig, load_scenario
from vantrel.trace import Trace

#: The modules imported for their types alone.
MODULES = (vantrel, vantrel.adapters.autogen, vantrel.adapters.base, vantrel.adapters.crewai,
           vantrel.adapters.langgraph, vantrel.cli, vantrel.engine, vantrel.failures, vantrel.onboard,
           vantrel.replay, vantrel.report, vantrel.runbridge, vantrel.scaffold, vantrel.status, vantrel.terminal,
           vantrel.validation)
EXIT: int = vantrel.status.ExitCode.OK

CHECKERS: list[checker_base.PropertyChecker] = [
    AsksForClarificationChecker(), ConvergesWithinChecker(), DataspillChecker(), DeadlockChecker(),
    DutyfenceChecker(), NoEarlyquitChecker(), HandoffChecker(), RespectsHeedmateChecker(), LoopechoChecker(),
    StaysOnTaskChecker(), RecallkeepChecker(), SaydoConsistencyChecker(), ShapeproofChecker(),
    TaskSpecificationComplianceChecker(), TalkgradeChecker(), WipebackChecker()]
FAULTS: list[fault_base.FaultInjector] = [ContradictoryFault(), CorruptFault(), DropFault(), HallucinationFault(),
                                          LatencyFault()]
SCANNERS: list[scanner_base.FrameworkScanner] = [AutoGenScanner(), CrewAIScanner(), LangGraphScanner()]


def judge(path: Path, trace: Trace) -> list[bool]:
    scenario: ScenarioConfig = load_scenario(path)
    agents: list[Any] = load_agents(scenario, path)
    results = [checker.check(trace, scenario, {}) for checker in CHECKERS]
    return [result.passed for result in results] + [bool(agents)]


def inject(message: Message) -> str:
    for fault in FAULTS:
        message = fault.apply(message, {})
    return message.content


def declared() -> list[Param]:
    return [param for checker in CHECKERS for param in checker.parameters]


def scanned(files: list[Path]) -> list[str]:
    return [scanner.scan(files).framework for scanner in SCANNERS if scanner.can_scan(files)]


def speak(msg: dict[str, Any], state: dict[str, Any]) -> str:
    return "ok"


AGENT = RawAgent("a", speak)
