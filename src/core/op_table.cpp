// The op table, its mutex, and every operation that reads or writes them.
#include "op_table.hpp"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace py = pybind11;

namespace pipeline {
namespace {

using OpTable = std::unordered_map<std::string, OpEntry>;

// Deliberately never destroyed: a static table would be torn down after the
// interpreter is finalised and drop Python references into a dead runtime.
OpTable& registry() {
    static OpTable& reg = *new OpTable();
    return reg;
}

// Constant-initialised and trivially destructible, so usable at any time.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

[[noreturn]] void throw_duplicate(const std::string& name) {
    throw std::runtime_error("Operation already registered: " + name);
}

} // namespace

void register_cpp_op(const std::string& name, CppOpFn fn) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    OpTable& reg = registry();
    // The slot is created empty and filled in place: an entry built first and
    // dropped on a failed insert would release None, which pybind11's debug
    // checks refuse on a thread without the interpreter lock.
    auto [it, inserted] = reg.try_emplace(name);
    if (!inserted) {
        throw_duplicate(name);
    }
    OpEntry& slot = it->second;
    slot.kind = OpKind::Cpp;
    slot.cpp_fn = fn;
    // None is immortal in CPython 3.12: stealing a reference to it counts nothing.
    slot.callable = py::reinterpret_steal<py::object>(Py_None);
}

void register_py_op(const std::string& name, py::object fn) {
    if (!fn) {
        throw std::runtime_error("register_py_op: callable is null");
    }
    std::lock_guard<std::mutex> lock(registry_mutex());
    OpTable& reg = registry();
    auto [it, inserted] = reg.try_emplace(name);
    if (!inserted) {
        // `fn` still owns the caller's reference; it is dropped after unlocking.
        throw_duplicate(name);
    }
    OpEntry& slot = it->second;
    slot.kind = OpKind::Python;
    slot.cpp_fn = nullptr;
    slot.callable = std::move(fn);
}

const OpEntry& get_op(const std::string& name) {
    std::lock_guard<std::mutex> lock(registry_mutex());
    const OpTable& reg = registry();
    auto it = reg.find(name);
    if (it == reg.end()) {
        throw std::runtime_error("Unknown operation: " + name);
    }
    return it->second;
}

std::vector<std::string> list_ops() {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(registry_mutex());
    const OpTable& reg = registry();
    names.reserve(reg.size());
    for (const auto& item : reg) {
        names.push_back(item.first);
    }
    return names;
}

std::vector<py::dict> describe_ops() {
    std::vector<std::pair<std::string, OpEntry>> snapshot;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        const OpTable& reg = registry();
        snapshot.reserve(reg.size());
        // Copying an entry only increments a reference count; no Python code runs.
        for (const auto& item : reg) {
            snapshot.emplace_back(item.first, item.second);
        }
    }

    // Key and impl strings are made once per call and shared by every record.
    const py::str name_key("name");
    const py::str impl_key("impl");
    const py::str cpp_fn_ptr_key("cpp_fn_ptr");
    const py::str callable_key("callable");
    const py::str cpp_impl("cpp");
    const py::str python_impl("python");

    std::vector<py::dict> records;
    records.reserve(snapshot.size());
    for (const auto& [name, entry] : snapshot) {
        py::dict record;
        record[name_key] = py::str(name);
        if (entry.kind == OpKind::Cpp) {
            record[impl_key] = cpp_impl;
            record[cpp_fn_ptr_key] = py::int_(reinterpret_cast<std::uintptr_t>(entry.cpp_fn));
        } else {
            record[impl_key] = python_impl;
            record[callable_key] = entry.callable;
        }
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace pipeline
