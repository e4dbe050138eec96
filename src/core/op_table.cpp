// The op table, its mutex, and every operation that reads or writes them.
#include "op_table.hpp"

#include "python_objects.hpp"

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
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
    explicit SpliceRequest(OpTable& new_node) : node(&new_node) {}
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
void splice_batch(SpliceRequest* request) {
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

// Requests published while a batch is spliced are taken too, a few rounds at
// most, so that the mutex changes hands less often.
void splice_published() {
    for (int round = 0; round < 4; ++round) {
        SpliceRequest* batch = published_requests.exchange(nullptr, std::memory_order_acquire);
        if (batch == nullptr) {
            return;
        }
        splice_batch(batch);
    }
}

constexpr int kSpinsBeforeSleep = 4000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Sleeps on the mutex. Should locking ever fail, yields instead: a published
// request must not be abandoned, so the caller keeps waiting for it.
bool lock_or_yield(std::mutex& m) {
    try {
        m.lock();
        return true;
    } catch (const std::system_error&) {
        std::this_thread::yield();
        return false;
    }
}

// Returns once `request` is finished, by this thread or by the mutex holder;
// never earlier, since the request lives on this thread's stack.
void await_splice(SpliceRequest& request) {
    std::mutex& m = registry_mutex();
    for (int spins = 0; request.state.load(std::memory_order_acquire) == SpliceRequest::kWaiting;
         ++spins) {
        if (spins < kSpinsBeforeSleep ? m.try_lock() : lock_or_yield(m)) {
            std::lock_guard<std::mutex> lock(m, std::adopt_lock);
            splice_published();
            return;
        }
        cpu_relax();
    }
}

// Under the mutex only the entries' addresses are taken: entries never move,
// change or disappear, so reading them after unlocking is safe, and the table
// keeps its own reference to every callable for the rest of the process.
using Snapshot = std::vector<const OpTable::value_type*>;

Snapshot snapshot() {
    Snapshot items;
    std::lock_guard<std::mutex> lock(registry_mutex());
    const OpTable& reg = registry();
    items.reserve(reg.size());
    for (const auto& item : reg) {
        items.push_back(&item);
    }
    return items;
}

// Entries lie scattered over the heap, and building one Python object takes
// longer than the processor looks ahead: fetching a few entries early lets
// their cache misses overlap instead of coming one after another.
void prefetch_ahead(const Snapshot& items, std::size_t i) {
    constexpr std::size_t kDistance = 8;
    if (i + kDistance < items.size()) {
        const char* item = reinterpret_cast<const char*>(items[i + kDistance]);
        __builtin_prefetch(item);
        __builtin_prefetch(item + sizeof(OpTable::value_type) - 1);
    }
}

} // namespace

void register_cpp_op(const std::string& name, CppOpFn fn) {
    OpTable node = new_node(name, OpKind::Cpp, fn);
    SpliceRequest request(node);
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
    const Snapshot items = snapshot();
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const OpTable::value_type* item : items) {
        names.push_back(item->first);
    }
    return names;
}

py::typing::List<py::str> list_op_names() {
    const Snapshot items = snapshot();
    py::typing::List<py::str> names(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        prefetch_ahead(items, i);
        PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), decoded(items[i]->first));
    }
    return names;
}

std::vector<py::dict> describe_ops() {
    const Snapshot items = snapshot();
    const RecordKeys& keys = record_keys();
    std::vector<py::dict> records;
    records.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        prefetch_ahead(items, i);
        const OpTable::value_type* item = items[i];
        const OpEntry& entry = item->second;
        py::dict record;
        set_item(record, keys.name, py::reinterpret_steal<py::object>(decoded(item->first)));
        if (entry.kind == OpKind::Cpp) {
            set_item(record, keys.impl, keys.cpp);
            set_item(record, keys.cpp_fn_ptr,
                     py::reinterpret_steal<py::object>(PyLong_FromSize_t(static_cast<std::size_t>(
                         reinterpret_cast<std::uintptr_t>(entry.cpp_fn)))));
        } else {
            set_item(record, keys.impl, keys.python);
            set_item(record, keys.callable, entry.callable);
        }
        records.push_back(std::move(record));
    }
    return records;
}

} // namespace pipeline
