// korvadyne.Pipeline's constructor, add_step, len and steps, entered in `_backend` beside the core.
#include "package_pipeline.hpp"

#include "given_name.hpp"
#include "method_entry.hpp"
#include "run_entry.hpp"
#include "whole_part.hpp"

#include "binding/native_instance.hpp"
#include "binding/pybind11_copies.hpp"
#include "binding/python_error.hpp"

#include "core/declared_bases.hpp"
#include "core/pipeline_steps.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#if !KORVADYNE_PYBIND11_COPIES_CHECKED
#error                                                                                             \
    "package_pipeline.cpp reads pybind11::detail::instance (simple_layout, simple_holder_constructed) and makes a Pipeline's part as init_instance does (adopt_native_part): checked against pybind11 3.0 (internals 11); re-check instance in detail/common.h and init_instance in pybind11.h"
#endif

namespace py = pybind11;

namespace pipeline {
namespace {

PyTypeObject* pipeline_type = nullptr; // _backend.Pipeline
PyTypeObject* package_type = nullptr;  // korvadyne.Pipeline, once installed
PyTypeObject* data_type = nullptr;     // _backend.Data
PyObject* data_keyword = nullptr;      // "data", interned
const py::detail::type_info* pipeline_record = nullptr;
PyObject* backend_init = nullptr; // _backend.Pipeline.__init__, for layouts not served here

// Why `self` holds no whole pipeline, as the package's TypeError: its
// __init__ never ran, or its class's MRO lists Pipeline without deriving from
// it (a metaclass's mro()).
void refuse_unmade(PyObject* self) {
    try {
        if (!derives_through_bases(Py_TYPE(self), pipeline_type)) {
            PyErr_SetString(PyExc_TypeError,
                            listed_not_derived(Py_TYPE(self), pipeline_type).c_str());
            return;
        }
    } catch (...) {
        translate_current_exception(); // memory ran out
        return;
    }
    PyErr_Format(PyExc_TypeError, "%s.__init__() was not called", Py_TYPE(self)->tp_name);
}

// The pipeline inside `self`, or null with the package's TypeError set.
Pipeline* made(PyObject* self) {
    if (Pipeline* whole = whole_part<Pipeline>(self, pipeline_type)) {
        return whole;
    }
    refuse_unmade(self);
    return nullptr;
}

// A name's bytes and type, as the native add_step keeps them; false with the
// package's TypeError set, naming the name as `what` ("step name", "step 2").
bool given_name(PyObject* name, const std::string& what, Pipeline::StepName& out) {
    const NameRead read = read_given_name(name, out);
    if (read == NameRead::NotAName) {
        PyErr_Format(PyExc_TypeError, "%s must be str, bytes or bytearray, not %s", what.c_str(),
                     Py_TYPE(name)->tp_name);
    } else if (read == NameRead::NotUtf8) {
        PyObject* error = PyErr_GetRaisedException();
        Py_ssize_t start = 0;
        PyObject* reason = nullptr;
        if (PyObject_TypeCheck(error, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError)) &&
            PyUnicodeEncodeError_GetStart(error, &start) == 0 &&
            (reason = PyUnicodeEncodeError_GetReason(error)) != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s cannot be encoded as UTF-8: %U at index %zd",
                         what.c_str(), reason, start);
            Py_DECREF(reason);
            Py_DECREF(error);
        } else {
            PyErr_SetRaisedException(error); // memory ran out: that error stands
        }
    }
    return read == NameRead::Taken;
}

// Whether `self` holds its native pipeline already. One native part (the
// simple layout) tells by its holder alone; the caster, which reports an
// unmade part by a C++ exception (about 2 us), is asked only for the others.
bool is_made(PyObject* self) {
    const auto* instance = reinterpret_cast<py::detail::instance*>(self);
    if (instance->simple_layout && native_part_is<Pipeline>(Py_TYPE(self), pipeline_type)) {
        return instance->simple_holder_constructed;
    }
    return whole_part<Pipeline>(self, pipeline_type) != nullptr;
}

bool refuse_second_init(PyObject* self) {
    if (!is_made(self)) {
        return false;
    }
    const char* name = Py_TYPE(self)->tp_name;
    PyErr_Format(PyExc_TypeError, "%s.__init__() was called already; make a new %s instead", name,
                 name);
    return true;
}

// Every name of `steps`, checked before any is appended.
bool read_names(PyObject* steps, std::vector<Pipeline::StepName>& names) {
    if (PyUnicode_Check(steps) || PyBytes_Check(steps) || PyByteArray_Check(steps)) {
        PyErr_Format(PyExc_TypeError, "steps must be an iterable of names, not one name: %R",
                     steps);
        return false;
    }
    PyObject* iterator = PyObject_GetIter(steps);
    if (iterator == nullptr) {
        return false;
    }
    bool ok = true;
    while (PyObject* name = PyIter_Next(iterator)) {
        Pipeline::StepName given;
        try {
            ok = given_name(name, "step " + std::to_string(names.size()), given);
            if (ok) {
                names.push_back(std::move(given));
            }
        } catch (...) {
            translate_current_exception();
            ok = false;
        }
        Py_DECREF(name);
        if (!ok) {
            break;
        }
    }
    Py_DECREF(iterator);
    return ok && !PyErr_Occurred();
}

// Pipeline.__init__(self, steps=()): refused whole, changing nothing, if a
// name is refused or the pipeline was made already (also by its own steps'
// iteration, which may run any code).
PyObject* init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* steps = nargs > 0 ? args[0] : nullptr;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    const char* cls = Py_TYPE(self)->tp_name;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError,
                     "%s.__init__() takes from 1 to 2 positional arguments but %zd were given", cls,
                     nargs + 1);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(name, "steps") != 0) {
            PyErr_Format(PyExc_TypeError, "%s.__init__() got an unexpected keyword argument '%U'",
                         cls, name);
            return nullptr;
        }
        if (steps != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s.__init__() got multiple values for argument 'steps'",
                         cls);
            return nullptr;
        }
        steps = args[nargs + i];
    }
    if (refuse_second_init(self)) {
        return nullptr;
    }
    std::vector<Pipeline::StepName> names;
    if (steps != nullptr && !read_names(steps, names)) {
        return nullptr;
    }
    if (refuse_second_init(self)) {
        return nullptr;
    }
    try {
        if (takes_native_part<Pipeline>(self, pipeline_type, pipeline_record)) {
            auto made_here = std::make_unique<Pipeline>();
            made_here->add_steps(std::move(names));
            adopt_native_part(self, std::move(made_here), pipeline_record);
            Py_RETURN_NONE;
        }
        // Another layout (several native bases): pybind11 makes the part.
        PyObject* done = PyObject_CallOneArg(backend_init, self);
        if (done == nullptr) {
            return nullptr;
        }
        Py_DECREF(done);
        if (Pipeline* pipeline = made(self)) {
            pipeline->add_steps(std::move(names));
            Py_RETURN_NONE;
        }
        return nullptr;
    } catch (...) {
        return translate_current_exception();
    }
}

PyObject* add_step(PyObject* self, PyObject* name) {
    Pipeline* pipeline = made(self);
    if (pipeline == nullptr) {
        return nullptr;
    }
    try {
        Pipeline::StepName given;
        if (!given_name(name, "step name", given)) {
            return nullptr;
        }
        pipeline->add_step(given.name, given.type);
    } catch (...) {
        return translate_current_exception();
    }
    Py_RETURN_NONE;
}

// Pipeline.run(self, data): the native run's own entry for a Data; what it
// refuses is told in the package's words, the likeliest mistake first (a dict
// where map takes dicts and run a Data).
PyObject* run(PyObject*, PyObject* const* all, Py_ssize_t given, PyObject* kwnames) {
    // Called as the method entry calls it: `self` first, then run's arguments.
    // The common call, run(data), is served before anything else is looked at.
    if (given == 2 && kwnames == nullptr) {
        if (const RunArguments taken = run_arguments(all[0], all[1]); taken.pipeline) {
            try {
                taken.pipeline->run(*taken.data, all[1]);
            } catch (...) {
                return translate_current_exception();
            }
            Py_RETURN_NONE;
        }
    }
    if (given < 1 || !PyObject_TypeCheck(all[0], pipeline_type)) {
        PyErr_SetString(PyExc_TypeError, "run() needs a Pipeline to run, then a korvadyne.Data");
        return nullptr;
    }
    PyObject* self = all[0];
    PyObject* const* args = all + 1;
    const Py_ssize_t nargs = given - 1;
    const char* cls = Py_TYPE(self)->tp_name;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError,
                     "%s.run() takes 1 argument, a korvadyne.Data, but %zd were given", cls, nargs);
        return nullptr;
    }
    PyObject* data = nargs == 1 ? args[0] : nullptr;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        // The call site's interned str, almost always: one comparison.
        if (name != data_keyword && PyUnicode_CompareWithASCIIString(name, "data") != 0) {
            PyErr_Format(PyExc_TypeError, "%s.run() got an unexpected keyword argument '%U'", cls,
                         name);
            return nullptr;
        }
        if (data != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s.run() got multiple values for argument 'data'", cls);
            return nullptr;
        }
        data = args[nargs + i];
    }
    if (data == nullptr) {
        PyErr_Format(PyExc_TypeError,
                     "%s.run() missing its argument 'data': the korvadyne.Data to run over", cls);
        return nullptr;
    }
    const RunArguments taken = run_arguments(self, data);
    if (taken.pipeline != nullptr) {
        try {
            taken.pipeline->run(*taken.data, data); // its Python steps get `data` itself
        } catch (...) {
            return translate_current_exception();
        }
        Py_RETURN_NONE;
    }
    if (!PyObject_TypeCheck(data, data_type)) {
        if (PyDict_Check(data)) {
            PyErr_Format(PyExc_TypeError,
                         "%s.run() takes a korvadyne.Data, not a dict: give it "
                         "korvadyne.Data(payload), or give dicts to map()",
                         cls);
        } else {
            PyErr_Format(PyExc_TypeError, "%s.run() takes a korvadyne.Data, not %s", cls,
                         Py_TYPE(data)->tp_name);
        }
        return nullptr;
    }
    return generated_run_call(self, data); // a half-made one: "... was not called"
}

PyObject* length(PyObject* self, PyObject*) {
    const Pipeline* pipeline = made(self);
    return pipeline == nullptr ? nullptr : PyLong_FromSize_t(pipeline->step_count());
}

PyObject* get_steps(PyObject* self, void*) {
    return step_names(self);
}

PyMethodDef init_def = {"__init__",
                        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init)),
                        METH_FASTCALL | METH_KEYWORDS,
                        "__init__($self, /, steps=())\n--\n\n"
                        "Makes the pipeline with the op names in ``steps``, in order."};
PyMethodDef add_step_def = {"add_step", reinterpret_cast<PyCFunction>(add_step), METH_O,
                            "add_step($self, name, /)\n--\n\n"
                            "Appends the op name ``name`` (str, bytes or bytearray) as the last "
                            "step.\n\nA run that is going on does not run it; the next one does."};
PyMethodDef run_def = {
    "run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run)),
    METH_FASTCALL | METH_KEYWORDS,
    "run($self, /, data)\n--\n\n"
    "Runs the steps in order over ``data`` (a korvadyne.Data), in place.\n\n"
    "Each step's op is looked up by name as the step comes up: a Python op is called with\n"
    "``data`` itself, a native op with its native record; all share ``data.payload``. The\n"
    "first step that raises stops the run with its own exception, and what the steps before\n"
    "it did stays. Steps added during the run wait for the next one. Returns None."};
PyMethodDef length_def = {"__len__", reinterpret_cast<PyCFunction>(length), METH_NOARGS,
                          "__len__($self, /)\n--\n\nReturn len(self)."};
PyGetSetDef steps_def = {"steps", get_steps, nullptr,
                         "The step names in the order they were added: each a str, or bytes "
                         "where it was given as bytes or a bytearray.",
                         nullptr};

// A new str or bytes for a step's name, as it was given.
PyObject* name_object(const std::string& name, Pipeline::NameType type) {
    const auto size = static_cast<Py_ssize_t>(name.size());
    if (type == Pipeline::NameType::Text) {
        PyObject* text = PyUnicode_DecodeUTF8(name.data(), size, nullptr);
        if (text != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            return text;
        }
        PyErr_Clear(); // appended by native code as text that is not UTF-8
    }
    return PyBytes_FromStringAndSize(name.data(), size);
}

// run as _backend's is: a method entry (method_entry.hpp) around a builtin
// function, which the interpreter calls with `self` first and no bound method:
// a method descriptor took run(data=data) from 20 to 27 ns (bench.py's
// "korvadyne.Pipeline: run(data=data) / the same").
PyObject* run_method() {
    PyObject* function = PyCFunction_New(&run_def, nullptr);
    if (function == nullptr) {
        return nullptr;
    }
    try {
        PyObject* entry = method_entry(py::reinterpret_steal<py::object>(function)).release().ptr();
        return entry;
    } catch (...) {
        return translate_current_exception();
    }
}

bool put(PyObject* cls, const char* name, PyObject* descr) {
    if (descr == nullptr) {
        return false;
    }
    const int done = PyObject_SetAttrString(cls, name, descr);
    Py_DECREF(descr);
    return done == 0;
}

} // namespace

void set_up_package_pipeline(PyTypeObject* backend_pipeline, PyTypeObject* backend_data) {
    pipeline_type = backend_pipeline;
    data_type = backend_data;
    data_keyword = PyUnicode_InternFromString("data"); // kept for the process
    if (data_keyword == nullptr) {
        throw py::error_already_set();
    }
    pipeline_record = py::detail::get_type_info(typeid(Pipeline), true);
    backend_init =
        py::object(py::handle(reinterpret_cast<PyObject*>(backend_pipeline)).attr("__init__"))
            .release()
            .ptr(); // kept for the process
}

PyObject* install_package_pipeline(PyObject* cls) {
    if (!PyType_Check(cls) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), pipeline_type)) {
        PyErr_SetString(PyExc_TypeError,
                        "install() takes a subclass of korvadyne._backend.Pipeline");
        return nullptr;
    }
    if (package_type != nullptr) {
        PyErr_SetString(PyExc_TypeError, "install() has been called: korvadyne.Pipeline is made");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!put(cls, "__init__", PyDescr_NewMethod(type, &init_def)) ||
        !put(cls, "add_step", PyDescr_NewMethod(type, &add_step_def)) ||
        !put(cls, "run", run_method()) ||
        !put(cls, "__len__", PyDescr_NewMethod(type, &length_def)) ||
        !put(cls, "steps", PyDescr_NewGetSet(type, &steps_def))) {
        return nullptr;
    }
    package_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls)); // kept for the process
    Py_RETURN_NONE;
}

PyObject* step_names(PyObject* self) {
    if (!PyObject_TypeCheck(self, pipeline_type)) {
        PyErr_Format(PyExc_TypeError, "expected a Pipeline, not %s", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    const Pipeline* pipeline = made(self);
    if (pipeline == nullptr) {
        return nullptr;
    }
    const std::size_t count = pipeline->step_count(); // steps only grow
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (names == nullptr) {
        return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // No reference into the steps is held while Python objects are made:
        // what that runs (a collection) may append steps and move them.
        if (!pipeline->step_name_object(i)) {
            const std::string name = pipeline->step_name(i);
            PyObject* item = name_object(name, pipeline->step_name_type(i));
            if (item == nullptr) {
                Py_DECREF(names);
                return nullptr;
            }
            pipeline->step_name_object(i) = py::reinterpret_steal<py::object>(item);
        }
        PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i),
                         Py_NewRef(pipeline->step_name_object(i).ptr()));
    }
    return names;
}

} // namespace pipeline
