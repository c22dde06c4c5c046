"""Every compiled module of the package is an extension with its own init function, and all of them
run on one copy of the frame library."""

import ctypes
import importlib
import importlib.machinery
import importlib.util
import pkgutil
from pathlib import Path

import pytest

import vantrel


def compiled_modules() -> list[str]:
    """The full names of the package's compiled modules, as installed."""
    found = []
    for info in pkgutil.walk_packages(vantrel.__path__, "vantrel."):
        spec = importlib.util.find_spec(info.name)
        if isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            found.append(info.name)
    return sorted(found)


@pytest.mark.parametrize("name", compiled_modules())
def test_module_is_a_compiled_extension(name: str) -> None:
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    assert hasattr(ctypes.PyDLL(module.__file__), f"PyInit_{name.rsplit('.', 1)[-1]}")


def test_every_module_runs_on_the_one_frame_library_beside_it() -> None:
    for name in compiled_modules():
        importlib.import_module(name)
    libraries = {Path(line.split()[-1]) for line in Path("/proc/self/maps").read_text().splitlines()
                 if line.split()[-1].endswith((".so", ".so.0")) and "/libvantrel_" in line}
    folder = Path(vantrel.__file__).parent / "_frame"
    assert libraries == {folder / "libvantrel_frame.so", folder / "libvantrel_nanobind.so"}
