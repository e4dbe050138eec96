// register_op_c_api and the capsule that carries it to client modules.
#include "capsule.hpp"

#include "core/op_table.hpp"

#include <string>

namespace pipeline {
namespace {

// Reached only through the capsule. Touches nothing of the interpreter, so any
// thread may call it with or without the interpreter lock; every failure leaves
// as a standard exception (a null name: std::logic_error from std::string).
void register_op_c_api(const char* name, CppOpFn fn) {
    const std::string owned_name(name);
    register_cpp_op(owned_name, fn);
}

} // namespace

void add_register_op_capsule(pybind11::module_& m) {
    RegisterOpFn fn = &register_op_c_api;
    // The capsule keeps a pointer to the name, which has static storage.
    PyObject* capsule = PyCapsule_New(reinterpret_cast<void*>(fn), kRegisterOpCapsuleName, nullptr);
    if (capsule == nullptr) {
        throw pybind11::error_already_set();
    }
    const int status = PyObject_SetAttrString(m.ptr(), "_register_op_capsule", capsule);
    Py_DECREF(capsule);
    if (status != 0) {
        throw pybind11::error_already_set();
    }
}

} // namespace pipeline
