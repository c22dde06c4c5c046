"""The checker package: one module list, held equal to the build's and to what registers."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import vantrel.properties
from vantrel.properties.base import registry


def built_modules(package: str) -> list[str]:
    cmake = (Path(__file__).parents[2] / "CMakeLists.txt").read_text(encoding="utf-8")
    block = cmake.split("set(VANTREL_MODULES", 1)[1].split(")", 1)[0]
    entries = [line.strip() for line in block.splitlines()]
    return [entry.split("/", 1)[1] for entry in entries if entry.startswith(f"{package}/")]


def test_registered_checkers_package_list_and_build_list_agree() -> None:
    modules = {type(registry.get(name)).__module__ for name in registry.names()}
    assert len(modules) == len(registry.names())
    assert sorted(modules) == sorted(f"vantrel.properties.{name}" for name in vantrel.properties.MODULES)
    assert sorted(vantrel.properties.MODULES) == sorted(built_modules("properties"))


def test_a_listed_module_that_is_not_built_is_an_import_error() -> None:
    program = (
        "import vantrel.properties as p\n"
        "from vantrel.properties.base import registry\n"
        "p.MODULES += ('notbuilt',)\n"
        "registry.get('no_deadlock')\n"
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "ModuleNotFoundError: No module named 'vantrel.properties.notbuilt'" in done.stderr


def test_checkers_are_listed_in_the_package_order_whatever_was_imported_first() -> None:
    program = (
        "import vantrel.properties.dutyfence, vantrel.properties.clarification\n"
        "from vantrel.properties.base import registry\n"
        "print(' '.join(type(registry.get(n)).__module__.rsplit('.', 1)[1] for n in registry.names()))\n"
    )
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == list(vantrel.properties.MODULES)
