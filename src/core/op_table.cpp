// The op table, its mutex, and every operation that reads or writes them.
#include "op_table.hpp"

#include <atomic>
#include <exception>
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

// A one-entry table holding the new node: allocating it, copying the name and
// hashing it happen here, before the registry mutex is taken. Its entry has no
// object yet, so destroying it on any path changes no reference count.
OpTable new_node(const std::string& name, OpKind kind, CppOpFn fn) {
    OpTable node;
    OpEntry& entry = node.try_emplace(name).first->second;
    entry.kind = kind;
    entry.cpp_fn = fn;
    return node;
}

// Under the mutex: the duplicate check and the insert in one step. merge()
// moves the node itself with its cached hash, so the entry keeps its address;
// on a duplicate the node stays behind in `node`.
bool splice(OpTable& node) {
    registry().merge(node);
    return node.empty();
}

// A native registration waiting for its splice. Registering threads publish
// their requests on a lock-free stack, and whichever of them holds the mutex
// splices every published request in one batch: the table's cache lines then
// stay on one core instead of moving between cores at every insert, and
// waiters rarely sleep on the futex. The request lives on its registering
// thread's stack until `state` leaves kWaiting.
struct SpliceRequest {
    static constexpr int kWaiting = 0, kInserted = 1, kDuplicate = 2, kFailed = 3;
    OpTable* node;
    SpliceRequest* next = nullptr;
    std::exception_ptr error;
    std::atomic<int> state{kWaiting};
};

std::atomic<SpliceRequest*> published_requests{nullptr};

void publish(SpliceRequest& request) {
    request.next = published_requests.load(std::memory_order_relaxed);
    while (!published_requests.compare_exchange_weak(
        request.next, &request, std::memory_order_release, std::memory_order_relaxed)) {
    }
}

// Under the mutex. Every request taken off the stack is finished before the
// mutex is released, so a waiter that gets the mutex finds its own done.
void splice_published() {
    SpliceRequest* request = published_requests.exchange(nullptr, std::memory_order_acquire);
    while (request != nullptr) {
        // Read first: once `state` is set, the request's owner may return.
        SpliceRequest* next = request->next;
        int outcome = SpliceRequest::kDuplicate;
        try {
            OpEntry& slot = request->node->begin()->second;
            if (splice(*request->node)) {
                // None is immortal in CPython 3.12: stealing a reference to it
                // counts nothing, so no thread here needs the interpreter lock.
                slot.callable = py::reinterpret_steal<py::object>(Py_None);
                outcome = SpliceRequest::kInserted;
            }
        } catch (...) {
            request->error = std::current_exception();
            outcome = SpliceRequest::kFailed;
        }
        request->state.store(outcome, std::memory_order_release);
        request = next;
    }
}

// Returns once `request` is finished, by this thread or by the mutex holder.
void await_splice(SpliceRequest& request) {
    std::mutex& m = registry_mutex();
    for (int spins = 0; request.state.load(std::memory_order_acquire) == SpliceRequest::kWaiting;
         ++spins) {
        if (spins < 2000 ? m.try_lock() : (m.lock(), true)) {
            std::lock_guard<std::mutex> lock(m, std::adopt_lock);
            splice_published();
            return;
        }
        __builtin_ia32_pause();
    }
}

} // namespace

void register_cpp_op(const std::string& name, CppOpFn fn) {
    OpTable node = new_node(name, OpKind::Cpp, fn);
    SpliceRequest request{&node};
    publish(request);
    await_splice(request);
    switch (request.state.load(std::memory_order_acquire)) {
    case SpliceRequest::kInserted:
        return;
    case SpliceRequest::kDuplicate:
        throw_duplicate(name);
    default:
        std::rethrow_exception(request.error);
    }
}

void register_py_op(const std::string& name, py::object fn) {
    if (!fn) {
        throw std::runtime_error("register_py_op: callable is null");
    }
    OpTable node = new_node(name, OpKind::Python, nullptr);
    OpEntry& slot = node.begin()->second;
    {
        std::lock_guard<std::mutex> lock(registry_mutex());
        if (splice(node)) {
            slot.callable = std::move(fn);
            return;
        }
    }
    // `fn` still owns the caller's reference; it is dropped after unlocking.
    throw_duplicate(name);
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

    // Interned once per call rather than once per record.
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
