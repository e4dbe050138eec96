// Benchmark helper: no-op native ops, bulk registration and timed registration
// from threads, all through korvadyne's registration capsule.
#include <pipeline/pipeline.hpp>

#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace py = pybind11;
using pipeline::Data;
using pipeline::RegisterOpFn;

namespace {

void op_noop(Data&) {}

RegisterOpFn capsule_function() {
    RegisterOpFn reg = pipeline::import_register_op();
    if (reg == nullptr) {
        throw py::error_already_set();
    }
    return reg;
}

// Names are built in one reused buffer, so that filling the table allocates
// nothing of ours that would count as the table's memory.
void register_noops(const std::string& prefix, std::size_t start, std::size_t count) {
    RegisterOpFn reg = capsule_function();
    py::gil_scoped_release no_gil;
    std::string name;
    for (std::size_t i = start; i < start + count; ++i) {
        name.assign(prefix);
        name += std::to_string(i);
        reg(name.c_str(), &op_noop);
    }
}

// Wall time of `threads` threads each registering `per_thread` distinct names
// without the interpreter lock. Names are built and threads started before the
// clock starts; it stops when the last thread has joined.
double time_registrations(const std::string& prefix, int threads, std::size_t per_thread) {
    RegisterOpFn reg = capsule_function();
    std::vector<std::vector<std::string>> names(static_cast<std::size_t>(threads));
    for (std::size_t t = 0; t < names.size(); ++t) {
        names[t].reserve(per_thread);
        for (std::size_t i = 0; i < per_thread; ++i) {
            names[t].push_back(prefix + std::to_string(t) + "." + std::to_string(i));
        }
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long> failures{0};
    std::chrono::steady_clock::duration elapsed{};
    {
        py::gil_scoped_release no_gil;
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < names.size(); ++t) {
            workers.emplace_back([&, t] {
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                for (const std::string& name : names[t]) {
                    try {
                        reg(name.c_str(), &op_noop);
                    } catch (const std::exception&) {
                        failures.fetch_add(1);
                    }
                }
            });
        }
        while (ready.load() < threads) {
            std::this_thread::yield();
        }
        const auto start = std::chrono::steady_clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread& worker : workers) {
            worker.join();
        }
        elapsed = std::chrono::steady_clock::now() - start;
    }
    if (failures.load() != 0) {
        throw std::runtime_error(std::to_string(failures.load()) + " registrations failed");
    }
    return std::chrono::duration<double>(elapsed).count();
}

// Threads that register new names without the interpreter lock until stopped,
// as client modules importing on other threads would: the load that a running
// pipeline must keep its pace under.
class Registrars {
public:
    Registrars(std::string prefix, int threads) {
        RegisterOpFn reg = capsule_function();
        for (int t = 0; t < threads; ++t) {
            workers_.emplace_back([this, reg, prefix, t] {
                std::string name;
                for (std::size_t i = 0; !stop_.load(std::memory_order_relaxed); ++i) {
                    name.assign(prefix);
                    name += std::to_string(t);
                    name += '.';
                    name += std::to_string(i);
                    reg(name.c_str(), &op_noop);
                    registered_.fetch_add(1, std::memory_order_relaxed);
                }
            });
        }
    }
    Registrars(const Registrars&) = delete;
    Registrars& operator=(const Registrars&) = delete;
    ~Registrars() { stop(); }

    std::size_t stop() {
        stop_.store(true);
        py::gil_scoped_release no_gil;
        for (std::thread& worker : workers_) {
            if (worker.joinable()) {
                worker.join();
            }
        }
        return registered_.load();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> registered_{0};
    std::vector<std::thread> workers_;
};

// The slowest single registration, in seconds, while `count` new names are
// registered one after another: a registration that grows the table all at
// once, under the registry mutex, shows here.
double slowest_registration(const std::string& prefix, std::size_t count) {
    RegisterOpFn reg = capsule_function();
    py::gil_scoped_release no_gil;
    std::string name;
    std::chrono::steady_clock::duration slowest{};
    for (std::size_t i = 0; i < count; ++i) {
        name.assign(prefix);
        name += std::to_string(i);
        const auto start = std::chrono::steady_clock::now();
        reg(name.c_str(), &op_noop);
        const auto took = std::chrono::steady_clock::now() - start;
        if (took > slowest) {
            slowest = took;
        }
    }
    return std::chrono::duration<double>(slowest).count();
}

// The Python half of a Python step without the lookup: each callable called
// through vectorcall with `data`, as Pipeline.run calls a Python op.
void call_each(const py::list& callables, const py::object& data, int rounds) {
    for (int r = 0; r < rounds; ++r) {
        for (py::handle fn : callables) {
            PyObject* args[2] = {nullptr, data.ptr()};
            PyObject* result = PyObject_Vectorcall(fn.ptr(), args + 1,
                                                   1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
            if (result == nullptr) {
                throw py::error_already_set();
            }
            Py_DECREF(result);
        }
    }
}

// New str objects decoded from a list of bytes, as many as list_ops() makes,
// with neither the walk over a table nor a conversion of the argument.
py::list decode_all(const py::list& names) {
    py::list out(names.size());
    Py_ssize_t i = 0;
    for (py::handle name : names) {
        if (!PyBytes_Check(name.ptr())) {
            throw py::type_error("decode_all takes a list of bytes");
        }
        PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(name.ptr()),
                                              PyBytes_GET_SIZE(name.ptr()), nullptr);
        if (text == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(out.ptr(), i++, text);
    }
    return out;
}

} // namespace

PYBIND11_MODULE(korvadyne_bench, m) {
    m.def("noop_address", [] { return reinterpret_cast<std::uintptr_t>(&op_noop); });
    m.def("register_noops", &register_noops, py::arg("prefix"), py::arg("start"), py::arg("count"));
    m.def("time_registrations", &time_registrations, py::arg("prefix"), py::arg("threads"),
          py::arg("per_thread"));
    py::class_<Registrars>(m, "Registrars")
        .def(py::init<std::string, int>(), py::arg("prefix"), py::arg("threads"))
        .def("stop", &Registrars::stop);
    m.def("slowest_registration", &slowest_registration, py::arg("prefix"), py::arg("count"));
    m.def("call_each", &call_each, py::arg("callables"), py::arg("data"), py::arg("rounds"));
    m.def("decode_all", &decode_all, py::arg("names"));
}
