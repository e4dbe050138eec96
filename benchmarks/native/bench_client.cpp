// Benchmark helper: no-op native ops, bulk registration and timed registration
// from threads, all through korvadyne's registration capsule.
#include <pipeline/pipeline.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
using pipeline::Data;
using pipeline::RegisterOpFn;

namespace {

void op_noop(Data&) {}

RegisterOpFn capsule_function() {
    py::object capsule = py::module_::import("korvadyne._backend").attr("_register_op_capsule");
    void* pointer = PyCapsule_GetPointer(capsule.ptr(), pipeline::kRegisterOpCapsuleName);
    if (pointer == nullptr) {
        throw py::error_already_set();
    }
    return reinterpret_cast<RegisterOpFn>(pointer);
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

} // namespace

PYBIND11_MODULE(korvadyne_bench, m) {
    m.def("noop_address", [] { return reinterpret_cast<std::uintptr_t>(&op_noop); });
    m.def("register_noops", &register_noops, py::arg("prefix"), py::arg("start"), py::arg("count"));
    m.def("time_registrations", &time_registrations, py::arg("prefix"), py::arg("threads"),
          py::arg("per_thread"));
}
