// exports.h: read before each of the frame's own sources (the build puts it first), so that every
// function and class they define is part of the frame library's interface. nanobind marks its own
// namespace hidden, which would otherwise hide each frame function that takes or returns a handle.
#pragma once
#pragma GCC visibility push(default)
