"""Runs one LangGraph node function as a scenario agent, over a graph state kept per run."""

from __future__ import annotations

import asyncio
import collections.abc
import copy
import dataclasses
import inspect
import re
import sys
import types
import typing
import uuid
import weakref
from typing import Any, Callable, Mapping

from vantrel.adapters._text import reply_text
from vantrel.adapters.base import Agent
from vantrel.failures import shown_place

#: What a graph hands a node beside its state, by parameter name, and the annotations under which
#: it does so, as LangGraph reads them ("" stands for none; a text annotation must be written just
#: so): a parameter annotated otherwise gets nothing, as in a graph. `previous` and `runtime` are
#: handed whatever their annotation.
_INJECTED: dict[str, tuple[str, ...] | None] = {
    "config": ("", "RunnableConfig", "Optional[RunnableConfig]"),
    "writer": ("", "StreamWriter"),
    "store": ("", "BaseStore", "Optional[BaseStore]"),
    "previous": None,
    "runtime": None,
}
#: The parameter kinds a graph passes by keyword.
_BY_KEYWORD = (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.KEYWORD_ONLY)
#: A runtime annotation written as text, `Runtime[Context]`: the context class's dotted name.
_RUNTIME_TEXT = re.compile(r"^(?:[\w.]+\.)?Runtime\[(?P<context>[\w.]+)\]$")


class LangGraphNodeAgent(Agent):
    """Wraps a node function `node(state, ...) -> update`.

    Each incoming message is appended to the state's `messages` as a user message carrying the
    sender's name; the node is called with the whole state; its update is merged back as the
    graph would (`messages` appended, every other key replaced), and the last message it added
    (or its answer key) is the reply. Where LangChain's message types are installed, messages are
    held as those, as a graph's `add_messages` holds them; otherwise as role/content mappings.

    A node whose state parameter is annotated with a dataclass or a pydantic model gets the state
    as an instance of it, built from the keys it declares, as its graph hands it.
    The node also gets, by keyword, what its graph would hand it for the parameters it declares:
    `config` (a run config whose thread id is new for every run), `store` (an in-memory store that
    lives for the run), `runtime` (a LangGraph runtime carrying that store, and the context its
    annotation `Runtime[Context]` names, built from the context's defaults where it has them),
    `writer` (one that writes nowhere) and `previous` (None). The nodes defined in one module share
    the run's thread id and store, as the nodes of one graph do. A node that declares only the state
    is called with the state alone, and needs no LangGraph installed.
    """

    def __init__(self, name: str, node: Callable[..., Any], initial_state: Mapping[str, Any] | None = None) -> None:
        if not callable(node):
            raise TypeError(f"node {name!r} needs a callable node function, got {type(node).__name__}")
        self.name = name
        self.node = node
        self._initial = dict(initial_state or {})
        self._state: dict[str, Any] = copy.deepcopy(self._initial)
        self._wanted = _injected(node)
        self._context = _context(node) if "runtime" in self._wanted else None
        self._state_class = _state_class(node)
        self._run = _GraphRun.of(node)
        if "store" in self._wanted or "runtime" in self._wanted:
            self._run.needs_store()
        self._step = 0

    def reset(self) -> None:
        """Starts the run from the initial state; the nodes of one graph start a new run together:
        a new thread id and an empty store."""
        self._state = copy.deepcopy(self._initial)
        self._step = 0
        self._run.reset()

    def respond(self, msg: Mapping[str, Any]) -> str:
        """Runs the node once on the state with `msg` added; its update becomes the reply."""
        incoming = {"role": "user", "name": str(msg.get("sender") or ""), "content": str(msg.get("content") or "")}
        self._state["messages"] = [*self._state.get("messages", []), *_as_messages([incoming])]
        self._step += 1
        self._run.used = True
        given = copy.copy(self._state)
        if self._state_class is not None:
            try:
                given = _as_instance(self._state_class, given)
            except Exception as error:
                # The class's own error arises in no code of the user's: name the node that needs it.
                raise StateClassError(
                    f"node {self.name!r} ({_defined_at(self.node)}) takes its state as "
                    f"{self._state_class.__name__}, which cannot be built from the run's state: "
                    f"{type(error).__name__}: {error}; give the keys it needs in agents.py, "
                    f"LangGraphNodeAgent(name, fn, initial_state={{...}})") from error
        update = self.node(given, **self._handed())
        if inspect.isawaitable(update):
            update = asyncio.run(_awaited(update))
        if not isinstance(update, Mapping) and isinstance(getattr(update, "update", None), Mapping):
            update = update.update  # a Command carries its state update
        if not isinstance(update, Mapping):
            return reply_text(update)
        for key, value in update.items():
            if key == "messages":
                added = list(value) if isinstance(value, list) else [value]
                self._state["messages"] = [*self._state["messages"], *_as_messages(added)]
            else:
                self._state[key] = value
        return reply_text(update)

    @property
    def state(self) -> dict[str, Any]:
        """The graph state as the node left it (a copy: the next turn replaces, never edits, its values)."""
        return dict(self._state)

    def _handed(self) -> dict[str, Any]:
        """The keyword arguments the node declares, as its graph would fill them on this turn."""
        handed: dict[str, Any] = {}
        for name in self._wanted:
            if name == "config":
                handed[name] = {
                    "configurable": {"thread_id": self._run.thread_id},
                    "metadata": {"thread_id": self._run.thread_id, "langgraph_node": self.name,
                                 "langgraph_step": self._step},
                }
            elif name == "store":
                handed[name] = self._run.store
            elif name == "writer":
                handed[name] = _write_nowhere
            elif name == "previous":
                handed[name] = None
            else:
                handed[name] = self._runtime()
        return handed

    def _runtime(self) -> Any:
        """A LangGraph runtime with this run's store and context, and this run's thread id where
        the installed LangGraph's runtime carries execution details."""
        from langgraph.runtime import Runtime

        fields = {f.name for f in dataclasses.fields(Runtime)}
        given: dict[str, Any] = {"context": self._context, "store": self._run.store, "previous": None}
        if "execution_info" in fields:
            from langgraph.runtime import ExecutionInfo

            task_id = f"{self._run.thread_id}:{self.name}:{self._step}"
            given["execution_info"] = ExecutionInfo(checkpoint_id="", checkpoint_ns=f"{self.name}:{task_id}",
                                                    task_id=task_id, thread_id=self._run.thread_id)
        return Runtime(**{key: value for key, value in given.items() if key in fields})


class StateClassError(TypeError):
    """A node's state class cannot be built from the state the run holds."""


def _defined_at(node: Callable[..., Any]) -> str:
    """Where `node` is defined, as "file:line" (the file relative to the working folder when it
    lies below it), or "defined in no file" when that cannot be told."""
    code = getattr(inspect.unwrap(node), "__code__", None)
    if code is None or code.co_filename.startswith("<"):
        return "defined in no file"
    return shown_place(code.co_filename, code.co_firstlineno)


class _GraphRun:
    """What the nodes of one graph share in a run, as one invocation of the graph shares it: the
    thread id, and the in-memory store once a node asks for one. The nodes of a graph are those
    defined in one module. The engine resets every agent before a run's first turn, so the first
    reset after a turn starts the next run and the others find it started."""

    #: The run of each module's nodes, for as long as the module lives.
    _by_module: weakref.WeakKeyDictionary[types.ModuleType, _GraphRun] = weakref.WeakKeyDictionary()

    def __init__(self) -> None:
        self.thread_id = str(uuid.uuid4())
        self.store: Any = None
        self.used = False

    @classmethod
    def of(cls, node: Callable[..., Any]) -> _GraphRun:
        """The run `node` shares with the other nodes of its module, or one of its own."""
        module = sys.modules.get(getattr(node, "__module__", None) or "")
        scope = getattr(inspect.unwrap(node), "__globals__", None)
        if module is None or scope is not vars(module):
            return cls()
        return cls._by_module.setdefault(module, cls())

    def needs_store(self) -> None:
        """Gives the run an in-memory store, from now on and in every later run."""
        if self.store is None:
            from langgraph.store.memory import InMemoryStore

            self.store = InMemoryStore()

    def reset(self) -> None:
        """Starts the next run, unless it has started and no node has run in it yet."""
        if self.used:
            self.thread_id, self.used = str(uuid.uuid4()), False
            if self.store is not None:
                from langgraph.store.memory import InMemoryStore

                self.store = InMemoryStore()


def _write_nowhere(_chunk: Any) -> None:
    """The stream writer of a run that streams nothing custom."""


def _injected(node: Callable[..., Any]) -> list[str]:
    """The names among `config`, `writer`, `store`, `previous` and `runtime` that `node` declares
    as parameters a graph fills by keyword, with an annotation under which it fills them."""
    try:
        params = inspect.signature(node).parameters
    except (TypeError, ValueError):  # no signature to read (a builtin): the state alone
        return []
    wanted = []
    for name, accepted in _INJECTED.items():
        param = params.get(name)
        if param is None or param.kind not in _BY_KEYWORD:
            continue
        if accepted is None or _annotation_text(param.annotation) in accepted:
            wanted.append(name)
    return wanted


def _annotation_text(annotation: Any) -> str:
    """An annotation as LangGraph tells it apart: "" for none, a text as written, a class by its
    name, `X | None` as `Optional[X]` (the objects are equal), and `Callable[[Any], None]` as
    "StreamWriter", which is that type."""
    if annotation is inspect.Parameter.empty:
        return ""
    if isinstance(annotation, str):
        return annotation
    origin, args = typing.get_origin(annotation), typing.get_args(annotation)
    if origin is collections.abc.Callable:
        return "StreamWriter" if args in (([typing.Any], None), ([typing.Any], type(None))) else repr(annotation)
    kept = [arg for arg in args if arg is not type(None)]
    if origin in (typing.Union, types.UnionType) and len(kept) == 1 and len(args) == 2:
        return f"Optional[{_annotation_text(kept[0])}]"
    return str(getattr(annotation, "__name__", annotation))


def _annotation(node: Callable[..., Any], param: inspect.Parameter) -> Any:
    """The object `param`'s annotation stands for: resolved when written as text (postponed
    annotations), the text itself when the node's module cannot resolve it now."""
    annotation = param.annotation
    if isinstance(annotation, str):
        try:
            annotation = typing.get_type_hints(node).get(param.name, annotation)
        except Exception:  # names the module cannot resolve now: read the text itself
            pass
    return annotation


def _context(node: Callable[..., Any]) -> Any:
    """The context a `runtime: Runtime[Context]` parameter names, built from its defaults; None
    when the annotation names none or the context cannot be built without values (as a graph
    invoked without a context hands None)."""
    annotation = _annotation(node, inspect.signature(node).parameters["runtime"])
    context_cls: Any = None
    if isinstance(annotation, str):
        match = _RUNTIME_TEXT.match(annotation.replace(" ", ""))
        if match:
            context_cls = _lookup(node, match["context"])
    else:
        args = typing.get_args(annotation)
        context_cls = args[0] if args else None
    if not isinstance(context_cls, type):
        return None
    try:
        return context_cls()
    except Exception:  # it needs values the scenario does not give
        return None


def _state_class(node: Callable[..., Any]) -> type | None:
    """The class a node's state parameter names when a graph hands the state as an instance of it
    (a dataclass or a pydantic model, as LangGraph reads the node's input from that annotation);
    None for a mapping (a TypedDict, a dict) or no annotation."""
    try:
        params = [p for p in inspect.signature(node).parameters.values()
                  if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    except (TypeError, ValueError):
        return None
    if not params or params[0].annotation is inspect.Parameter.empty:
        return None
    annotation = _annotation(node, params[0])
    if isinstance(annotation, str):
        annotation = _lookup(node, annotation.strip("'\""))
    if not isinstance(annotation, type):
        return None
    if dataclasses.is_dataclass(annotation) or isinstance(getattr(annotation, "model_fields", None), Mapping):
        return annotation
    return None


def _as_instance(state_class: type, state: Mapping[str, Any]) -> Any:
    """The state as an instance of `state_class`, from the keys it declares; a key it needs and
    the state lacks is the class's own error, as in a graph given too little input."""
    if dataclasses.is_dataclass(state_class):
        declared = {f.name for f in dataclasses.fields(state_class) if f.init}
    else:
        declared = set(getattr(state_class, "model_fields", {}))
    return state_class(**{key: value for key, value in state.items() if key in declared})


def _lookup(node: Callable[..., Any], dotted: str) -> Any:
    """The object a dotted name stands for in the module that defines `node`, or None."""
    scope: Any = getattr(inspect.unwrap(node), "__globals__", None) or {}
    first, *rest = dotted.split(".")
    value = scope.get(first)
    for part in rest:
        value = getattr(value, part, None)
    return value


async def _awaited(awaitable: Any) -> Any:
    return await awaitable


def _as_messages(items: list[Any]) -> list[Any]:
    """`items` as LangChain messages where that library is there and knows their form, else as given."""
    try:
        from langchain_core.messages import convert_to_messages
    except ImportError:
        return items
    try:
        return list(convert_to_messages(items))
    except (ValueError, TypeError, NotImplementedError):
        return items
