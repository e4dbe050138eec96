// Benchmark helper: no-op native ops, bulk registration and timed registration
// from threads, all through korvadyne's registration capsule.
#include <pipeline/pipeline.hpp>

#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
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

template <typename Step> double nanoseconds_per(std::size_t count, Step step) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        step(i);
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
               .count() /
           static_cast<double>(count);
}

// What one lookup of a step's name costs in parts, measured on a map like the
// op table's with `names` in it: the mutex, the string hash, a find.
py::dict lookup_parts(const std::vector<std::string>& names, std::size_t count) {
    std::mutex m;
    std::unordered_map<std::string, std::pair<void*, void*>> table;
    for (const std::string& name : names) {
        table[name];
    }
    std::size_t sink = 0;
    py::dict parts;
    parts["mutex"] = nanoseconds_per(count, [&](std::size_t) {
        m.lock();
        m.unlock();
    });
    parts["hash"] = nanoseconds_per(
        count, [&](std::size_t i) { sink += std::hash<std::string>{}(names[i % names.size()]); });
    parts["find"] = nanoseconds_per(count, [&](std::size_t i) {
        sink += table.find(names[i % names.size()]) != table.end() ? 1 : 0;
    });
    parts["sink"] = sink;
    return parts;
}

} // namespace

PYBIND11_MODULE(korvadyne_bench, m) {
    m.def("noop_address", [] { return reinterpret_cast<std::uintptr_t>(&op_noop); });
    m.def("register_noops", &register_noops, py::arg("prefix"), py::arg("start"), py::arg("count"));
    m.def("time_registrations", &time_registrations, py::arg("prefix"), py::arg("threads"),
          py::arg("per_thread"));
    m.def("call_each", &call_each, py::arg("callables"), py::arg("data"), py::arg("rounds"));
    m.def("decode_all", &decode_all, py::arg("names"));
    m.def("lookup_parts", &lookup_parts, py::arg("names"), py::arg("count"));
}
