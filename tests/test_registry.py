"""Name-keyed registries."""

import os
import subprocess
import sys

import pytest

from vantrel.registry import Registry


class _Named:
    def __init__(self, name: str) -> None:
        self.name = name


def test_register_get_and_replace() -> None:
    registry: Registry[_Named] = Registry("name", "thing")
    first, second, again = _Named("b"), _Named("a"), _Named("b")
    assert registry.register(first) is first
    registry.register(second)
    assert registry.get("b") is first and registry.names() == ["b", "a"]
    registry.register(again)
    assert registry.get("b") is again and registry.names() == ["b", "a"]
    with pytest.raises(KeyError, match=r"no thing registered as 'c'; registered: \['a', 'b'\]"):
        registry.get("c")



#: A child forked while another thread holds the registry's lock looks a checker up; it ends itself
#: (SIGALRM) if the lookup blocks, and the parent reports the child's status.
FORK_WHILE_HELD = """
import os, signal, sys, threading
from vantrel.properties.base import registry

held, done = threading.Event(), threading.Event()

def hold():
    with registry._lock:
        held.set()
        done.wait()

threading.Thread(target=hold).start()
held.wait()
pid = os.fork()
if pid == 0:
    signal.alarm(20)
    registry.get("no_deadlock")
    os._exit(0 if registry.names() else 1)
done.set()
sys.exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_child_forked_while_another_thread_reads_the_registry_can_read_it() -> None:
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", FORK_WHILE_HELD], capture_output=True, text=True,
                          timeout=60)
    assert (done.returncode, done.stderr) == (0, "")
