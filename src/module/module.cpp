// The `_backend` extension module: its Python surface, in definition order.
#include "core/constructed_casters.hpp" // before any binding of Data or Pipeline
#include "core/op_table.hpp"
#include "core/pipeline_steps.hpp"

#include "capsule.hpp"
#include "data_gc.hpp"
#include "exception_storage.hpp"
#include "main_interpreter.hpp"
#include "op_error_translator.hpp"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

namespace py = pybind11;

PYBIND11_MODULE(_backend, m, py::multiple_interpreters::not_supported()) {
    using namespace pipeline;

    // Before anything is registered with pybind11 in this interpreter.
    require_main_interpreter();
    reserve_exception_storage();
    register_op_error_translator();

    py::class_<Data>(m, "Data", py::custom_type_setup(&enable_payload_gc))
        .def(py::init<>())
        .def_readwrite("payload", &Data::payload, "Generic payload dict shared across ops");

    py::class_<Pipeline>(m, "Pipeline", py::custom_type_setup(&enable_payload_gc))
        .def(py::init<>())
        .def("add_step", &Pipeline::add_step, py::arg("name"))
        .def("run", &Pipeline::run, py::arg("data"));

    m.def("register_cpp_op", &register_cpp_op, py::arg("name"), py::arg("fn"));
    m.def("register_py_op", &register_py_op, py::arg("name"), py::arg("fn"));
    m.def("list_ops", []() -> py::typing::List<py::str> {
        return py::reinterpret_steal<py::typing::List<py::str>>(list_op_names().release());
    });
    m.def("describe_ops", &describe_ops);

    // Last, so that the capsule is the module's last attribute.
    add_register_op_capsule(m);
}
