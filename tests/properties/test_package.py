"""The checker and fault packages: one table each, of the names their modules register."""

from __future__ import annotations

import subprocess
import sys

import pytest

import vantrel.faults
import vantrel.properties
from vantrel.faults.base import registry as faults
from vantrel.properties.base import registry as checkers


@pytest.mark.parametrize(("package", "registry"), [(vantrel.properties, checkers), (vantrel.faults, faults)])
def test_each_name_in_the_table_is_registered_by_its_module(package, registry) -> None:
    registered = {name: type(registry.get(name)).__module__ for name in registry.names()}
    assert registered == {name: f"{package.__name__}.{module}" for name, module in package.MODULES.items()}
    assert registry.names() == list(package.MODULES)


def run(program: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)


def test_a_lookup_imports_the_module_of_its_name_alone() -> None:
    done = run(
        "import sys\n"
        "from vantrel.properties.base import registry\n"
        "from vantrel.faults.base import registry as faults\n"
        "registry.get('stays_on_task'), faults.get('drop')\n"
        "print(sorted(m for m in sys.modules if m.startswith(('vantrel.properties.', 'vantrel.faults.'))))\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(["vantrel.faults.base", "vantrel.faults.drop", "vantrel.properties.base",
                                       "vantrel.properties.ontrack"])


def test_an_unknown_name_imports_every_module_to_list_the_registered_names() -> None:
    done = run(
        "from vantrel.properties.base import registry\n"
        "try:\n"
        "    registry.get('no_deadlok')\n"
        "except KeyError as error:\n"
        "    print(error.args[0])\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == f"no property checker registered as 'no_deadlok'; registered: {sorted(checkers.names())}"


def test_a_listed_module_that_is_not_built_is_an_import_error_where_it_is_needed() -> None:
    done = run(
        "import vantrel.properties as p\n"
        "from vantrel.properties.base import registry\n"
        "p.MODULES = {**p.MODULES, 'not_built': 'notbuilt'}\n"
        "registry.get('no_deadlock')\n"
        "for ask in (lambda: registry.get('not_built'), registry.names):\n"
        "    try:\n"
        "        ask()\n"
        "    except ImportError as error:\n"
        "        print(type(error).__name__, error)\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ModuleNotFoundError No module named 'vantrel.properties.notbuilt'"] * 2


def test_checkers_are_listed_in_the_table_order_whatever_was_imported_first() -> None:
    done = run(
        "import vantrel.properties.dutyfence, vantrel.properties.clarification\n"
        "from vantrel.properties.base import registry\n"
        "registry.get('loopecho')\n"
        "print(' '.join(type(registry.get(n)).__module__.rsplit('.', 1)[1] for n in registry.names()))\n"
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == list(vantrel.properties.MODULES.values())
