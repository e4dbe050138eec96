// The module korvadyne_text_ops._native: registers the text ops with korvadyne.
#include "text_ops.hpp"

#include <array>
#include <cstddef>

namespace py = pybind11;

namespace {

struct OpDef {
    const char* name;
    pipeline::CppOpFn fn;
};

constexpr std::array<OpDef, 4> kOps{{
    {"text.tokenize", &text_ops::tokenize},
    {"text.lowercase", &text_ops::lowercase},
    {"text.count", &text_ops::count},
    {"text.word_counts", &text_ops::word_counts},
}};

// Registers each op at most once per process: the op table never forgets a
// name, so a second registration would fail as a duplicate. A name taken by
// someone else raises RuntimeError and the ops before it stay registered.
py::list register_ops() {
    // Guarded by the interpreter lock, which every call from Python holds.
    static std::array<bool, kOps.size()> registered{};
    pipeline::RegisterOpFn reg = pipeline::import_register_op();
    if (reg == nullptr) {
        throw py::error_already_set();
    }
    py::list names;
    for (std::size_t i = 0; i < kOps.size(); ++i) {
        if (!registered[i]) {
            reg(kOps[i].name, kOps[i].fn);
            registered[i] = true;
        }
        names.append(kOps[i].name);
    }
    return names;
}

} // namespace

PYBIND11_MODULE(_native, m) {
    py::tuple names(kOps.size());
    for (std::size_t i = 0; i < kOps.size(); ++i) {
        names[i] = py::str(kOps[i].name);
    }
    m.attr("OP_NAMES") = names;
    m.def("register", &register_ops,
          "Registers the text ops with korvadyne (once per process); returns their names.");
}
