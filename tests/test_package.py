"""Every module listed for the build is a compiled extension with its own init function."""

import ctypes
import importlib
import importlib.machinery
import re
from pathlib import Path

import pytest

CMAKE = Path(__file__).parent.parent / "CMakeLists.txt"
MODULES = re.search(r"set\(VANTREL_MODULES\n(.*?)\)", CMAKE.read_text(), re.S).group(1).split()


@pytest.mark.parametrize("path", MODULES)
def test_module_is_a_compiled_extension(path: str) -> None:
    module = importlib.import_module("vantrel." + path.replace("/", "."))
    assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES))
    name = path.rsplit("/", 1)[-1]
    assert hasattr(ctypes.PyDLL(module.__file__), f"PyInit_{name}")
