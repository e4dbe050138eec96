// A native client of korvadyne, written only against its public header and the
// capsule name, offering the tests native ops and registrations from threads.
#include <pipeline/pipeline.hpp>

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

namespace py = pybind11;
using pipeline::CppOpFn;
using pipeline::Data;
using pipeline::RegisterOpFn;

namespace {

std::atomic<long> g_calls{0};

// The ops a test can register. They run with the interpreter lock held.
void op_set_key(Data& data) {
    data.payload["native"] = py::int_(1);
}
void op_count(Data&) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
}
void op_rebind(Data& data) {
    py::dict fresh;
    fresh["rebound_by"] = py::str("native");
    data.payload = std::move(fresh);
}
void op_throw(Data&) {
    throw std::runtime_error("native op failed");
}
void op_noop(Data&) {}
// Counts too, so that a test sees how far a run went.
void op_sleep_1ms(Data&) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
// A native op busy for a minute with the interpreter lock held, where no Python
// signal handler can run: only the kernel can end its process early.
void op_sleep_60s(Data&) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
}
// As if Ctrl-C came in during the step: the signal is pending when it returns.
void op_raise_sigint(Data&) {
    std::raise(SIGINT);
}

const std::map<std::string, CppOpFn>& ops_by_kind() {
    static const std::map<std::string, CppOpFn> ops = {
        {"set_key", &op_set_key},     {"count", &op_count},
        {"rebind", &op_rebind},       {"throw", &op_throw},
        {"noop", &op_noop},           {"null", nullptr},
        {"sleep_1ms", &op_sleep_1ms}, {"raise_sigint", &op_raise_sigint},
        {"sleep_60s", &op_sleep_60s},
    };
    return ops;
}

CppOpFn op_for(const std::string& kind) {
    auto it = ops_by_kind().find(kind);
    if (it == ops_by_kind().end()) {
        throw py::value_error("unknown op kind: " + kind);
    }
    return it->second;
}

// A client's own kind of Data: a C++ class derived from it, with a virtual
// method, so that its Data part does not start at its address.
struct TaggedData : Data {
    virtual ~TaggedData() = default;
    virtual int tag() const { return 7; }
};

// Bound at the first call rather than at import: its base, Data, exists only
// once korvadyne._backend is imported, and importing this module must not
// import korvadyne. The type is kept for the process, like every bound class.
py::object tagged_data_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_::import("korvadyne._backend");
            py::module_ self = py::module_::import("korvadyne_test_client");
            return py::object(
                py::class_<TaggedData, Data>(self, "TaggedData", py::multiple_inheritance())
                    .def(py::init<>())
                    .def("tag", &TaggedData::tag));
        })
        .get_stored();
}

// Not a plain function-local static: the import may release the interpreter
// lock, and a second Python thread would then block on the static's guard while
// holding the lock the first one needs back.
RegisterOpFn capsule_function() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<RegisterOpFn> storage;
    return storage
        .call_once_and_store_result([] {
            RegisterOpFn reg = pipeline::import_register_op();
            if (reg == nullptr) {
                throw py::error_already_set();
            }
            return reg;
        })
        .get_stored();
}

// import_register_op as a client calls it; None takes the default module.
std::uintptr_t import_register_op_from(const std::optional<std::string>& module_name) {
    RegisterOpFn reg = module_name ? pipeline::import_register_op(module_name->c_str())
                                   : pipeline::import_register_op();
    if (reg == nullptr) {
        throw py::error_already_set();
    }
    return reinterpret_cast<std::uintptr_t>(reg);
}

std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 ? std::string(name.get()) : std::string(type.name());
}

using Failure = std::optional<std::pair<std::string, std::string>>;

// Calls the capsule's function and reports what it threw as (type, message).
Failure try_register(RegisterOpFn reg, const char* name, CppOpFn fn) {
    try {
        reg(name, fn);
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::make_pair(demangled(typeid(e)), std::string(e.what()));
    } catch (...) {
        return std::make_pair(std::string("unknown"), std::string());
    }
}

std::vector<std::string> thread_names(const std::string& prefix, int thread, int count) {
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        names.push_back(prefix + std::to_string(thread) + "." + std::to_string(i));
    }
    return names;
}

// Each thread registers `per_thread` distinct names without the interpreter
// lock, sleeping `pause_us` after each one so that readers get the registry
// mutex between registrations (it is not fair). Returns every failure.
std::vector<std::pair<std::string, std::string>> register_from_threads(const std::string& prefix,
                                                                       int threads, int per_thread,
                                                                       const std::string& kind,
                                                                       int pause_us) {
    RegisterOpFn reg = capsule_function();
    CppOpFn fn = op_for(kind);
    std::vector<std::vector<std::pair<std::string, std::string>>> failures(
        static_cast<std::size_t>(threads));
    {
        py::gil_scoped_release no_gil;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (const std::string& name : thread_names(prefix, t, per_thread)) {
                    if (Failure f = try_register(reg, name.c_str(), fn)) {
                        failures[static_cast<std::size_t>(t)].push_back(std::move(*f));
                    }
                    if (pause_us > 0) {
                        std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
                    }
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    std::vector<std::pair<std::string, std::string>> all;
    for (auto& list : failures) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

// Every thread tries every name, starting together. Returns the number of
// successful registrations per name.
std::vector<int> race(const std::vector<std::string>& names, int threads) {
    RegisterOpFn reg = capsule_function();
    std::vector<std::atomic<int>> wins(names.size());
    std::atomic<int> ready{0};
    {
        py::gil_scoped_release no_gil;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < threads) {
                    std::this_thread::yield();
                }
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (!try_register(reg, names[i].c_str(), &op_noop)) {
                        wins[i].fetch_add(1);
                    }
                }
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
    }
    std::vector<int> result;
    for (auto& w : wins) {
        result.push_back(w.load());
    }
    return result;
}

// Takes all the memory that malloc can still give, has the capsule throw on
// the calling thread (or on a new thread) with none left, gives the memory
// back and returns the name of what was caught. Needs an address-space limit,
// which bounds what it takes. A thread whose C++ exception storage was never
// made cannot make it then, and the runtime ends the process (status 127).
std::string throw_with_memory_exhausted(const std::string& taken_name, bool on_new_thread) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        throw py::value_error("set an address-space limit (RLIMIT_AS) first");
    }
    RegisterOpFn reg = capsule_function();
    std::string caught;
    caught.reserve(64);
    auto exhaust_and_throw = [&] {
        std::vector<void*> blocks;
        blocks.reserve(std::size_t{1} << 20);
        for (std::size_t size = std::size_t{1} << 20; size >= 16; size /= 2) {
            while (blocks.size() < blocks.capacity()) {
                void* block = std::malloc(size);
                if (block == nullptr) {
                    break;
                }
                blocks.push_back(block);
            }
        }
        try {
            reg(taken_name.c_str(), &op_noop); // fails: the name is taken
            caught = "nothing";
        } catch (const std::bad_alloc&) {
            caught = "std::bad_alloc";
        } catch (const std::exception&) {
            caught = "std::exception";
        }
        for (void* block : blocks) {
            std::free(block);
        }
    };
    if (on_new_thread) {
        py::gil_scoped_release no_gil;
        std::thread(exhaust_and_throw).join();
    } else {
        exhaust_and_throw();
    }
    return caught;
}

// A registration that is still running when the interpreter exits.
void start_background_registration(const std::string& prefix, int count) {
    RegisterOpFn reg = capsule_function();
    std::thread([reg, prefix, count] {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i);
            try_register(reg, name.c_str(), &op_noop);
        }
    }).detach();
}

} // namespace

PYBIND11_MODULE(korvadyne_test_client, m) {
    m.def("op_address",
          [](const std::string& kind) { return reinterpret_cast<std::uintptr_t>(op_for(kind)); });
    m.def("calls", [] { return g_calls.load(); });

    // `name` reaches the capsule as the NUL-terminated bytes of its encoding.
    m.def("register", [](const std::string& name, const std::string& kind) {
        capsule_function()(name.c_str(), op_for(kind));
    });
    m.def("try_register", [](const std::string& name, const std::string& kind) {
        return try_register(capsule_function(), name.c_str(), op_for(kind));
    });
    m.def("try_register_null_name", [](const std::string& kind) {
        return try_register(capsule_function(), nullptr, op_for(kind));
    });
    // Registers from a buffer of its own, then overwrites and frees it.
    m.def("register_from_scratch_buffer", [](const std::string& name, const std::string& kind) {
        std::vector<char> buffer(name.size() + 1, '\0');
        std::memcpy(buffer.data(), name.data(), name.size());
        capsule_function()(buffer.data(), op_for(kind));
        std::memset(buffer.data(), 'X', name.size());
    });
    m.def("register_from_threads", &register_from_threads, py::arg("prefix"), py::arg("threads"),
          py::arg("per_thread"), py::arg("kind") = "noop", py::arg("pause_us") = 0);
    m.def("race", &race, py::arg("names"), py::arg("threads"));
    m.def("start_background_registration", &start_background_registration);
    m.def("import_register_op", &import_register_op_from, py::arg("module_name") = py::none());
    m.def("tagged_data_type", &tagged_data_type);
    m.def("throw_with_memory_exhausted", &throw_with_memory_exhausted, py::arg("taken_name"),
          py::arg("on_new_thread"));
}
