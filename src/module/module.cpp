// The `_backend` extension module: its Python surface, in definition order.
// Each install_* puts a faster entry of ours in front of the binding just made.
#include "core/constructed_casters.hpp" // before any binding of Data or Pipeline
#include "core/op_table.hpp"
#include "core/pipeline_steps.hpp"

#include "binding_entries.hpp"
#include "capsule.hpp"
#include "data_gc.hpp"
#include "exception_storage.hpp"
#include "main_interpreter.hpp"
#include "native_part_guard.hpp"
#include "op_error_translator.hpp"
#include "pipeline_access.hpp"

#include <pybind11/stl.h>
#include <pybind11/typing.h>

namespace py = pybind11;

PYBIND11_MODULE(_backend, m, py::multiple_interpreters::not_supported()) {
    using namespace pipeline;

    // Before anything is registered with pybind11 in this interpreter.
    require_main_interpreter();
    reserve_exception_storage();
    register_op_error_translator();
    add_native_part_guard();

    py::class_<Data> data(m, "Data", py::custom_type_setup(&enable_payload_gc));
    data.def(py::init<>());
    install_instance_creation(data);
    data.def_readwrite("payload", &Data::payload, "Generic payload dict shared across ops");
    install_payload_property(data);

    py::class_<Pipeline> pipeline(m, "Pipeline", py::custom_type_setup(&enable_payload_gc));
    pipeline.def(py::init<>());
    install_instance_creation(pipeline);
    pipeline.def("add_step", py::overload_cast<const std::string&>(&Pipeline::add_step),
                 py::arg("name"));
    install_add_step_entry(pipeline);
    pipeline.def("run", py::overload_cast<Data&>(&Pipeline::run, py::const_), py::arg("data"));
    install_run_entry(pipeline, data);
    publish_pipeline_access(pipeline, data); // for korvadyne._steps, not an attribute
    guard_native_parts(data, pipeline);

    m.def("register_cpp_op", &register_cpp_op, py::arg("name"), py::arg("fn"));
    m.def("register_py_op", &register_py_op, py::arg("name"), py::arg("fn"));
    m.def("list_ops", []() -> py::typing::List<py::str> {
        return py::reinterpret_steal<py::typing::List<py::str>>(list_op_names().release());
    });
    m.def("describe_ops", &describe_ops);

    // Last, so that the capsule is the module's last attribute.
    add_register_op_capsule(m);
}
