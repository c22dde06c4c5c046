"""The exit statuses of the `vantrel` command, one home for the command and its subcommands."""

from __future__ import annotations

from enum import IntEnum


class ExitCode(IntEnum):
    """What the `vantrel` process exit status says; the values follow pytest's where they mean the same."""

    OK = 0
    """Every assertion was judged, and each passed in every run (or `vantrel init` wrote its files)."""
    FAILED = 1
    """A property failed in some run."""
    USAGE_ERROR = 2
    """A mistake in what the user gave (a missing or malformed file, a bad agents module, placeholder
    agents standing in for the project's): one line on standard error says what to mend."""
    INTERNAL_ERROR = 3
    """An error inside Vantrel itself: its traceback is printed, so it is never taken for a user's mistake."""
    OUT_OF_MEMORY = 4
    """Memory ran out during a run: one line says at which run and turn. No verdict was reached, and it
    is neither a mistake in the scenario nor a bug."""
    NOTHING_JUDGED = 5
    """Nothing was judged (no assertions, or every one skipped), as pytest's status when no test ran:
    a scenario that checks nothing must not pass for a green one."""
    INTERRUPTED = 130
    """Interrupted from the keyboard: 128 + SIGINT, as a shell reports it."""
    CLOSED_OUTPUT = 141
    """Standard output was closed early (as by `| head`): 128 + SIGPIPE, as a shell reports it."""
    TERMINATED = 143
    """Stopped by SIGTERM, as an interrupt stops it (no file left half written): 128 + SIGTERM, as a shell
    reports it."""
