// interpreter.h: the one switch for the interpreter internals that the frame's fast paths read.
#pragma once
#include <Python.h>

/// 1 when building for the interpreter version whose internals the frame's fast paths were
/// checked against (CPython 3.13); each such path has a portable form compiled for any other.
/// Defining it as 0 builds the portable forms on this version too.
#ifndef VANTREL_CHECKED_INTERPRETER
#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000
#define VANTREL_CHECKED_INTERPRETER 1
#else
#define VANTREL_CHECKED_INTERPRETER 0
#endif
#endif

