// The refusal of __class__ and __bases__ assignments that would change an object's native parts.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// CPython sees one layout in every pybind11 class, so it lets through
// `obj.__class__ = Other` and `cls.__bases__ = (...)` between any two: a
// Pipeline's steps would then be read as a Data's payload (by the cycle
// collector, by pybind11's casts, by the fast paths and the verdicts they
// keep). Such an assignment raises TypeError instead, as CPython's own refusal
// of layouts that differ does, and changes nothing; one that keeps the native
// parts goes on (between two Python subclasses of Data, or adding a mixin).
//
// The refusal is an audit hook: CPython raises "object.__setattr__" in both
// assignments before it changes anything, whichever way they are reached
// (setattr, object.__setattr__, type.__setattr__, a subclass's own
// __setattr__, the `__class__` and `__bases__` descriptors themselves). A
// setattro of the classes' own would see only some of these: Python
// subclasses take object's setattro again, since the native classes show no
// __setattr__, and the descriptors are reached without any setattro. The hook
// acts only on assignments that involve a subclass of Data or Pipeline, and
// only in the main interpreter.
//
// Whether a class is ours is told by its bases, not by its MRO, which a
// metaclass's mro() may fill as it likes (src/core/declared_bases.hpp): a
// class whose MRO leaves Data out still holds a Data.

// Adds the hook, once per process: before any class is bound. Throws
// (ImportError's message) if the process's audit hooks refuse it.
void add_native_part_guard();

// The classes whose native parts the hook guards, with every class derived from them.
void guard_native_parts(pybind11::handle data, pybind11::handle pipeline);

} // namespace pipeline
