"""`vantrel init`: finds an agent project's own sources, scans them, and writes its starter files."""

from __future__ import annotations

import ast
import importlib
import os
import shutil
import stat
import sys
import tempfile
from pathlib import Path
from typing import TYPE_CHECKING

from vantrel.status import ExitCode
from vantrel.terminal import printable_lines

if TYPE_CHECKING:
    from vantrel.scanner.base import FrameworkScanner, ScanResult

#: Folders that hold no project source: installed libraries, vendored copies, caches, build outputs.
_NOT_SOURCE = frozenset({"site-packages", "dist-packages", "__pycache__", "__pypackages__", "node_modules",
                         "vendor", "third_party", "build", "dist"})
#: How each scanner's framework is written for people.
_FRAMEWORK_NAMES = {"crewai": "CrewAI", "langgraph": "LangGraph", "autogen": "AutoGen"}
#: The modules of the AutoGen line that is not AG2: its agents have no `generate_reply`, so the
#: AG2 adapter cannot run them.
_AGENTCHAT_MODULES = frozenset({"autogen_agentchat", "autogen_core", "autogen_ext"})
#: The largest source file read, in bytes (1 MiB). A larger one is left out and named: it is
#: generated code (bindings, data tables), and parsing it would take minutes and gigabytes.
LARGEST_SOURCE = 1 << 20
#: What the starter's handoff flows carry until the user names the data.
_EXPECTED_DATA = "<expected-data>"
#: The two starter files, in the order they are written.
_STARTER_FILES = ("scenario.yaml", "agents.py")
#: How an agents module written by `vantrel init` begins.
_GENERATED_HEADER = b"# " + b"=" * 76 + b"\n# Vantrel agents file"


class _Refused(Exception):
    """Why `vantrel init` writes nothing: one line for the user."""


def init_project(project_dir: Path, output: Path | None = None, *, force: bool = False) -> ExitCode:
    """Scans the project's sources and writes scenario.yaml and agents.py; returns the exit code.

    Both targets are checked before either is written, and both are written to a private folder
    first and then moved into place, so a refusal, or a failure before the moves, leaves every
    existing file as it was."""
    try:
        files, too_large, result, framework = _scan(project_dir)
        out = output if output is not None else Path(result.entry_file).parent
        targets = _checked_targets(out, files, force)
        not_functions = _nodes_not_functions(result)
        written = _write(result, out, targets, not_functions)
    except _Refused as refusal:
        print(f"vantrel: {printable_lines(str(refusal))}", file=sys.stderr)
        return ExitCode.USAGE_ERROR
    print(printable_lines(_report(result, framework, too_large, not_functions, *written)))
    return ExitCode.OK


def python_files(project_dir: Path) -> list[Path]:
    """The project's own Python sources, top folder first, each folder in name order: regular
    files only, leaving out virtual environments, installed and vendored packages, hidden and
    build folders; a folder or file that cannot be read is passed over."""
    return [path for path, _ in _python_files(project_dir)]


def _python_files(project_dir: Path) -> list[tuple[Path, os.stat_result]]:
    """`python_files`, each with what the one look at it told (of the file a link leads to): its
    size and its device and inode serve the scan without looking again."""
    found: list[tuple[Path, os.stat_result]] = []
    for folder, subfolders, names in os.walk(project_dir):  # an unreadable folder is not entered
        subfolders[:] = sorted(name for name in subfolders if _is_source_folder(Path(folder, name)))
        for name in sorted(names):
            if not name.endswith(".py") or name.startswith("."):
                continue
            path = os.path.join(folder, name)
            try:
                st = os.stat(path)
            except (OSError, ValueError):
                continue
            if stat.S_ISREG(st.st_mode):
                found.append((Path(path), st))
    return found


def _scan(project_dir: Path) -> tuple[list[tuple[Path, os.stat_result]], list[Path], ScanResult, str]:
    """The project's sources (each with its `os.stat`), those left out as too large to read, the scan result of the first
    framework whose scanner finds agents in the others, and that framework's name for people."""
    if not project_dir.is_dir():
        raise _Refused(f"{project_dir} is not a directory: give the folder of your agent project.")
    files = _python_files(project_dir)
    if not files:
        raise _Refused(f"no Python files in {project_dir} (virtual environments, site-packages, vendored, hidden "
                       "and build folders are left out); nothing written.")
    too_large = [path for path, st in files if st.st_size > LARGEST_SOURCE]
    read = [path for path, st in files if st.st_size <= LARGEST_SOURCE]
    left_out = f" ({_left_out(too_large)})" if too_large else ""
    from vantrel.scanner.base import read_once

    results = []
    with read_once():
        for scanner in _scanners():
            if scanner.can_scan(read):
                results.append(scanner.scan(read))
                if results[-1].agents:
                    break
    if not results:
        raise _Refused(f"none of the {len(read)} Python files in {project_dir} imports CrewAI, LangGraph or "
                       f"AutoGen{left_out}; nothing written.")
    result = results[-1]
    # A project on the other AutoGen line is told so, whether or not its scan found anything it took for an agent.
    autogen = next((found for found in results if found.framework == "autogen"), None)
    if autogen is not None and (autogen is result or not result.agents):
        other_line = sorted({_imported_module(line) for line in autogen.raw_imports} & _AGENTCHAT_MODULES)
        if other_line:
            raise _Refused(f"{project_dir} uses AutoGen AgentChat ({', '.join(other_line)}), which vantrel init "
                           "does not support (it reads AG2 projects, module autogen); nothing written.")
    framework = _FRAMEWORK_NAMES.get(result.framework, result.framework)
    if not result.agents:
        raise _Refused(f"{project_dir} uses {framework}, but the scan found no agents in its sources{left_out}; "
                       "nothing written.")
    return files, too_large, result, framework


def _left_out(too_large: list[Path]) -> str:
    """What was not read, and why."""
    return f"not read, larger than 1 MiB: {', '.join(map(str, too_large))}"


def _imported_module(line: str) -> str:
    """The top module an import line names: "from a.b import c" and "import a.b" give "a"."""
    words = line.split()
    return words[1].split(".")[0] if len(words) > 1 else ""


def _scanners() -> list[FrameworkScanner]:
    """One instance of each framework's scanner, in the registry's order."""
    from vantrel.scanner import SCANNERS
    from vantrel.scanner.base import FrameworkScanner

    found = []
    for name in SCANNERS:
        module = importlib.import_module(f"vantrel.scanner.{name}")
        found += [cls() for cls in vars(module).values()
                  if isinstance(cls, type) and issubclass(cls, FrameworkScanner) and cls is not FrameworkScanner]
    return found


def _is_source_folder(path: Path) -> bool:
    """False for folders that hold no project source: hidden, installed or vendored packages,
    caches, builds, environments, and folders that cannot be looked into."""
    name = path.name
    if name.startswith(".") or name in _NOT_SOURCE or name.endswith(".egg-info"):
        return False
    try:
        # A virtual environment or conda environment, whatever its name.
        return not (os.path.lexists(path / "pyvenv.cfg") or (path / "conda-meta").is_dir())
    except OSError:
        return False


def _checked_targets(out: Path, files: list[tuple[Path, os.stat_result]], force: bool) -> list[Path]:
    """The two target paths, once each has been found safe to replace; refuses otherwise.

    A target that is a symbolic link, has other hard links, or is not a regular file (a folder,
    a named pipe, a device) is refused even with --force: replacing it would change a file that
    lives elsewhere, or is no file at all. A project source is never replaced."""
    try:
        folder = os.stat(out)
    except FileNotFoundError:
        return [out / name for name in _STARTER_FILES]
    except OSError as error:
        raise _Refused(f"cannot use {out} as the output folder: {error.strerror}; nothing written.") from None
    if not stat.S_ISDIR(folder.st_mode):
        raise _Refused(f"{out} is not a folder; nothing written. Choose another with --output DIR.")
    sources = {(st.st_dev, st.st_ino) for _, st in files}
    targets, existing = [], []
    for target in (out / name for name in _STARTER_FILES):
        try:
            st = os.lstat(target)
        except FileNotFoundError:
            targets.append(target)
            continue
        except OSError as error:
            raise _Refused(f"cannot check {target}: {error.strerror}; nothing written.") from None
        if stat.S_ISLNK(st.st_mode):
            problem = "is a symbolic link"
        elif not stat.S_ISREG(st.st_mode):
            problem = "is not a regular file"
        elif (st.st_dev, st.st_ino) in sources and not _generated(target):
            problem = "is one of the project's own sources"
        elif st.st_nlink > 1:
            problem = "has other hard links, which would keep the old text"
        else:
            existing.append(str(target))
            targets.append(target)
            continue
        raise _Refused(f"{target} {problem}, and even --force does not replace it; remove it or choose another "
                       "folder with --output DIR. Nothing written.")
    if existing and not force:
        raise _Refused(f"{' and '.join(existing)} already exist{'s' if len(existing) == 1 else ''}; nothing written. "
                       "Use --force to replace, or --output DIR to write elsewhere.")
    return targets


def _generated(path: Path) -> bool:
    """True for an agents module that `vantrel init` wrote earlier; never blocks on what is no regular file."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_NONBLOCK", 0))
    except OSError:
        return False
    with os.fdopen(fd, "rb") as file:
        return stat.S_ISREG(os.fstat(fd).st_mode) and file.read(len(_GENERATED_HEADER)) == _GENERATED_HEADER


def _write(result: ScanResult, out: Path, targets: list[Path], not_functions: dict[str, str]) -> tuple[Path, Path]:
    """Writes both files into a fresh private folder inside `out`, then moves each into place:
    a move replaces the name itself, never writing through a link, and a failure before the
    moves leaves every existing file untouched."""
    from vantrel import scaffold

    try:
        out.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(prefix=".vantrel-init-", dir=out))
    except OSError as error:
        raise _Refused(f"could not write the starter files into {out}: {error}; nothing written.") from None
    moved: list[Path] = []
    try:
        staged_scenario = scaffold.generate_scenario_yaml(result, staging)
        staged_agents = staging / "agents.py"
        # Paths to the project's files are taken from where agents.py will stand, not from here.
        with open(staged_agents, "x", encoding="utf-8", newline="\n") as file:
            file.write(scaffold._agents_py_universal(result, out, not_functions))
        for staged, target in zip((staged_scenario, staged_agents), targets):
            os.replace(staged, target)
            moved.append(target)
    except OSError as error:
        done = f"wrote only {moved[0]}" if moved else "nothing written"
        raise _Refused(f"could not write the starter files: {error}; {done}.") from None
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return targets[0], targets[1]


def _report(result: ScanResult, framework: str, too_large: list[Path], not_functions: dict[str, str],
            scenario: Path, agents: Path) -> str:
    """What `vantrel init` found and wrote, and what to run next."""
    from vantrel import scaffold

    names = scaffold.agent_names(result)
    count = len(names)
    article = "an" if framework[:1] in "AEIOUaeiou" else "a"
    lines = [f"Found {article} {framework} project: {count} agent{'s' if count != 1 else ''} ({', '.join(names)})",
             f"  entry file: {result.entry_file}"]
    if result.edges:
        lines.append(f"  communication edges: {len(result.edges)}")
    by_own_name = scaffold.nodes_by_own_name(result)
    functions = [name for name in by_own_name if name not in not_functions]
    others = [name for name in by_own_name if name in not_functions]
    if functions:
        lines.append("  nodes whose function bears their name (wired when their file defines it, else a placeholder "
                     "in agents.py): " + ", ".join(functions))
    if others:
        lines.append("  nodes added as something other than a function of their name (a ToolNode, a subgraph, "
                     "a method), run as placeholders in agents.py: " + ", ".join(others))
    if any(assertion.get("name") == "ensures_handoff"
           for assertion in scaffold._select_assertions(result.agents, result.edges, result.framework)):
        lines.append(f"  ensures_handoff fails until each {_EXPECTED_DATA} in {scenario.name} is replaced by a value "
                     "that should pass between those agents")
    if too_large:
        lines.append(f"  {_left_out(too_large)}")
    lines += ["Wrote:", f"  {scenario}", f"  {agents}",
              "Next:",
              f"  pytest {scenario}    # runs the scenario and reports each property's pass rate",
              f"  vantrel run {scenario} --view    # or one run, turn by turn, with its verdicts",
              f"  Edit {scenario} to adjust turns, runs and assertions; set USE_REAL_AGENTS = False in "
              f"{agents} to run the deterministic placeholders."]
    return "\n".join(lines)


def _nodes_not_functions(result: ScanResult) -> dict[str, str]:
    """Why each LangGraph node taken by its own name runs no function of the project's, by its name
    as both starter files write it: its graph adds it as something else (a `ToolNode`, a compiled
    subgraph, a bound method, a call's result). A node the scan found added as a plain name that
    is no object the file assigns is taken for a function, and is not here."""
    from vantrel import scaffold

    if result.framework != "langgraph":
        return {}
    names = scaffold.agent_names(result)
    by_own_name = set(scaffold.nodes_by_own_name(result))
    declared: dict[str, dict[str, str | None]] = {}
    reasons: dict[str, str] = {}
    for name, agent in zip(names, result.agents):
        if name not in by_own_name:
            continue
        if agent.source_file not in declared:
            declared[agent.source_file] = _nodes_added(Path(agent.source_file))
        reason = declared[agent.source_file].get(agent.name)
        if reason:
            reasons[name] = reason
    return reasons


#: The characters of a node's expression that a reason quotes.
_EXPRESSION_SHOWN = 40


def _nodes_added(path: Path) -> dict[str, str | None]:
    """For each node a file adds by `add_node` (the first time, as the scan reads it): None when it
    is added as the function of its own name, else why it is not ("graph.py:25 adds it as
    ToolNode(tools), not as a function"). Empty when the file cannot be read or parsed."""
    try:
        source = path.read_text(encoding="utf-8", errors="ignore")
        tree = ast.parse(source, filename=str(path))
    except (OSError, SyntaxError, ValueError):
        return {}
    objects = {target.id for statement in tree.body
               if isinstance(statement, (ast.Assign, ast.AnnAssign)) and not isinstance(statement.value, ast.Lambda)
               for target in getattr(statement, "targets", [getattr(statement, "target", None)])
               if isinstance(target, ast.Name)}
    added: dict[str, str | None] = {}
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "add_node"
                and node.args):
            continue
        first = node.args[0]
        name = first.value if isinstance(first, ast.Constant) else first.id if isinstance(first, ast.Name) else None
        if not isinstance(name, str) or name in added:
            continue
        handler = node.args[1] if len(node.args) > 1 else first
        if isinstance(handler, ast.Name) and handler.id == name and name not in objects:
            added[name] = None
            continue
        shown = " ".join((ast.get_source_segment(source, handler) or "").split()) or "something else"
        if len(shown) > _EXPRESSION_SHOWN:
            shown = shown[:_EXPRESSION_SHOWN - 3] + "..."
        what = f"{shown}, an object the file assigns" if isinstance(handler, ast.Name) else shown
        added[name] = f"{path.name}:{node.lineno} adds it as {what}, not as a function"
    return added
