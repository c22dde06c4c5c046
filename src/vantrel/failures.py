"""How an error raised by the user's code is told: its text, and its place in the user's own files."""

from __future__ import annotations

import functools
import os
import sysconfig
from typing import Any, Callable

__all__ = ["error_place", "error_text", "error_where", "installed", "shown_place"]


def error_text(error: BaseException) -> str:
    """"TypeName: text" of an exception raised by the user's code, whatever its text or its type
    does; a syntax error gives its message alone, its place being told by ``error_place``."""
    kind = _guarded(lambda: str.__str__(type(error).__name__), "exception")
    if isinstance(error, SyntaxError):
        text = _guarded(lambda: str.__str__(str(error.msg or "")), None)
    else:
        text = _guarded(lambda: str.__str__(str(error)), None)
    if text is None:
        return f"{kind} (its message could not be shown)"
    return f"{kind}: {text}" if text else kind


def error_place(error: BaseException) -> tuple[str, int] | None:
    """The file and line of the innermost place where ``error`` passed through the user's own code:
    outside Vantrel, the standard library and installed packages (or, when it never did, outside
    Vantrel); for a syntax error, the place of the faulty line."""
    try:
        if isinstance(error, SyntaxError) and error.filename and error.lineno is not None \
                and not str(error.filename).startswith("<"):
            return str(error.filename), int(error.lineno)
        tb, chosen, fallback = error.__traceback__, None, None
        while tb is not None:
            filename, line = tb.tb_frame.f_code.co_filename, tb.tb_lineno
            if not filename.startswith("<") and not _normal(filename).startswith(_OWN):
                fallback = (filename, line)
                if not installed(filename):
                    chosen = fallback
            tb = tb.tb_next
        return chosen or fallback
    except Exception:
        return None


def error_where(error: BaseException) -> str | None:
    """``error_place`` as "file:line", the file relative to the working folder when it lies below it:
    the one form every report places an error of the user's code in."""
    place = error_place(error)
    return None if place is None else shown_place(*place)


def shown_place(filename: str, line: int) -> str:
    """A place in a file as "file:line", the file relative to the working folder when it lies below it."""
    try:
        shown = os.path.relpath(filename)
    except ValueError:  # another drive
        shown = os.pardir
    return f"{filename if shown.startswith(os.pardir) else shown}:{line}"


def installed(filename: str) -> bool:
    """True for a file of the standard library or of an installed package: the user's own code lies
    elsewhere (a project's ``.venv`` often lies inside its folder, and is not the project's code)."""
    return _normal(filename).startswith(_libraries())


def _normal(path: str) -> str:
    return os.path.normcase(os.path.abspath(path))


@functools.cache
def _libraries() -> tuple[str, ...]:
    """The folders of the standard library and the installed packages, as configured and with links
    resolved, each ending in the separator. Read on first use: every pytest run loads the plug-in,
    and reading the interpreter's configuration costs a few milliseconds."""
    folders: dict[str, None] = {}
    for key, path in sysconfig.get_paths().items():
        if key in ("stdlib", "platstdlib", "purelib", "platlib"):
            for form in (_normal(path), os.path.normcase(os.path.realpath(path))):
                folders[os.path.join(form, "")] = None
    return tuple(folders)


#: Where Vantrel's own code lies.
_OWN = os.path.join(_normal(os.path.dirname(__file__)), "")


def _guarded(read: Callable[[], str], fallback: Any) -> Any:
    """``read()``, or ``fallback`` when it raises anything but an interrupt."""
    try:
        return read()
    except KeyboardInterrupt:
        raise
    except BaseException:
        return fallback
