// The process-wide op table: registration, lookup and introspection.
#pragma once

#include <pipeline/pipeline.hpp>

#include <pybind11/typing.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pipeline {

enum class OpKind : std::int32_t { Cpp = 0, Python = 1 };

struct OpEntry {
    OpKind kind = OpKind::Cpp;
    CppOpFn cpp_fn = nullptr;
    // None for a native op; empty only while a registration fills a new slot.
    pybind11::object callable;
};

// Safe without the interpreter lock: touches no Python reference count.
void register_cpp_op(const std::string& name, CppOpFn fn);

// Needs the interpreter lock. Takes over `fn`'s reference only on success.
void register_py_op(const std::string& name, pybind11::object fn);

// The returned entry never changes, moves or disappears once registered, so a
// caller may keep the reference for the rest of the process. Throws OpError
// "Unknown operation: <name>".
const OpEntry& get_op(const std::string& name);

// The names in registration order, for native callers of this table that want
// them as std::string. Needs no interpreter lock.
std::vector<std::string> list_ops();

// What Python's list_ops() returns: the same names as str, each made once per
// process and shared by every later listing. Needs the interpreter lock.
pybind11::list list_op_names();

// Needs the interpreter lock; builds every record after the table is unlocked.
pybind11::typing::List<pybind11::dict> describe_ops();

} // namespace pipeline
