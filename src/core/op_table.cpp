// The op table, its mutex, and every operation that reads or writes them.
#include "core/op_table.hpp"

#include "core/listing_objects.hpp"
#include "core/op_arena.hpp"
#include "core/op_error.hpp"
#include "core/op_index.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace py = pybind11;

namespace pipeline {
namespace {

// Entries in registration order, and the index that finds them by name.
struct OpTable {
    OpArena entries;
    OpIndex index;

    std::size_t find(std::uint32_t hash, const std::string& name) const {
        return index.find(hash, [&](std::size_t i) { return entries[i].name == name; });
    }
};

// Constant-initialised and trivially destructible, so usable at any time:
// before any static constructor has run, and after every destructor.
constexpr bool constant_initialised_mutex() {
    std::mutex probe; // a constant expression only with a constexpr constructor
    static_cast<void>(probe);
    return true;
}
static_assert(constant_initialised_mutex(), "std::mutex's constructor is not constexpr here");
static_assert(std::is_trivially_destructible<std::mutex>::value,
              "std::mutex has a destructor here: the registry mutex may be used after it ran");

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The registry mutex, held for a scope. Every holder keeps it for a short
// while only, so a waiter tries it a few times before it sleeps on it: a
// sleeping waiter costs a wake-up at every unlock. 8 threads x 100,000
// registrations against 1 x 800,000 (`make bench`): 2.6 with a plain
// lock_guard, 1.8 with 100 tries (on 2 cores too), 2.3 with 1,000.
class RegistryLock {
public:
    RegistryLock() : m_(registry_mutex()) {
        for (int i = 0; i < kTries; ++i) {
            if (m_.try_lock()) {
                return;
            }
            cpu_relax();
        }
        m_.lock();
    }
    ~RegistryLock() { m_.unlock(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    static constexpr int kTries = 100;
    std::mutex& m_;
};

// A fork copies the mutex as it is, but only the forking thread: had another
// thread held it, the child would wait for it forever. Holding it across the
// fork means every registration is, in the child, complete or absent. The
// forking thread holds the interpreter lock first when it is os.fork(), the
// one lock order of the system; the mutex is never held while waiting for it.
void lock_for_fork() {
    pthread_mutex_lock(registry_mutex().native_handle());
}
void unlock_after_fork() {
    pthread_mutex_unlock(registry_mutex().native_handle());
}

// Deliberately never destroyed: a static table would be torn down after the
// interpreter is finalised and drop Python references into a dead runtime.
OpTable& registry() {
    static OpTable& reg = [&]() -> OpTable& {
        pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
        return *new OpTable();
    }();
    return reg;
}

std::uint32_t hash_of(const std::string& name) {
    const std::size_t h = std::hash<std::string>{}(name);
    return static_cast<std::uint32_t>(h ^ (static_cast<std::uint64_t>(h) >> 32));
}

// Adds a new entry under the mutex; null if the name is taken, and then
// nothing changed. Allocation failures (std::bad_alloc) change nothing either,
// and leave `entry` with the caller.
OpNode* insert(std::string&& name, std::uint32_t hash, OpEntry&& entry) {
    OpTable& reg = registry();
    if (reg.find(hash, name) != OpIndex::npos) {
        return nullptr;
    }
    reg.index.reserve_one(); // first: it refuses a full table
    reg.entries.reserve_one();
    reg.index.insert(hash, reg.entries.size());
    return &reg.entries.emplace_back(std::move(name), std::move(entry));
}

// The entries and their number, read under the mutex: nodes below it are
// complete and never change, so they may be read after unlocking.
struct Published {
    const OpArena& entries;
    std::size_t size;
};

Published published() {
    RegistryLock lock;
    const OpArena& entries = registry().entries;
    return {entries, entries.size()};
}

// The node's name as a str, made at its first listing and then shared by
// every listing: list_ops() over 100,000 ops went from 20.7 to 1.2 times
// list(dict), which is what the walk over the arena costs. A name that is not
// UTF-8 is not kept: it raises UnicodeDecodeError at every listing.
PyObject* name_str(const OpNode& op) {
    if (op.name_str == nullptr) {
        op.name_str = decoded(op.name);
    }
    return op.name_str;
}

} // namespace

void register_cpp_op(const std::string& name, CppOpFn fn) {
    // The copy and the hash are made before the lock is taken.
    std::string owned(name);
    const std::uint32_t hash = hash_of(owned);
    OpNode* node = nullptr;
    {
        RegistryLock lock;
        node = insert(std::move(owned), hash, OpEntry{OpKind::Cpp, fn, {}});
        if (node != nullptr) {
            // None is immortal in CPython 3.12 and 3.13 (not in 3.11, which
            // the build refuses): an uncounted reference to it changes no
            // reference count, so no thread here needs the interpreter lock.
            // It is set only once the entry is in the table, so no failing
            // path holds a reference to release, and the table, never
            // destroyed, never releases it.
            node->entry.callable = py::reinterpret_steal<py::object>(Py_None);
        }
    }
    if (node == nullptr) {
        // Only the capsule reaches here: its native callers get exactly a
        // std::runtime_error, and their names hold no NUL.
        throw std::runtime_error("Operation already registered: " + name);
    }
}

void register_py_op(const std::string& name, py::object fn) {
    if (!fn) {
        throw std::runtime_error("register_py_op: callable is null");
    }
    std::string owned(name);
    const std::uint32_t hash = hash_of(owned);
    OpEntry entry{OpKind::Python, nullptr, std::move(fn)};
    bool inserted = false;
    {
        RegistryLock lock;
        inserted = insert(std::move(owned), hash, std::move(entry)) != nullptr;
    }
    if (!inserted) {
        // The caller's reference is dropped after unlocking.
        throw OpError("Operation already registered: ", name);
    }
}

const OpEntry& get_op(const std::string& name) {
    const std::uint32_t hash = hash_of(name);
    {
        RegistryLock lock;
        const OpTable& reg = registry();
        const std::size_t i = reg.find(hash, name);
        if (i != OpIndex::npos) {
            return reg.entries[i].entry;
        }
    }
    throw OpError("Unknown operation: ", name);
}

std::vector<std::string> list_ops() {
    const Published table = published();
    std::vector<std::string> names;
    names.reserve(table.size);
    for (std::size_t i = 0; i < table.size; ++i) {
        names.push_back(table.entries[i].name);
    }
    return names;
}

py::list list_op_names() {
    const Published table = published();
    // Making a str runs no Python code (unlike a dict, whose creation may
    // start a collection and its callbacks), so nothing sees the list unfilled.
    py::list names = new_list(table.size);
    for (std::size_t i = 0; i < table.size; ++i) {
        PyObject* name = name_str(table.entries[i]);
        Py_INCREF(name);
        PyList_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), name);
    }
    return names;
}

py::typing::List<py::dict> describe_ops() {
    const Published table = published();
    const RecordKeys& keys = record_keys();
    std::vector<py::dict> records;
    records.reserve(table.size);
    for (std::size_t i = 0; i < table.size; ++i) {
        const OpNode& op = table.entries[i];
        py::dict record = new_dict();
        set_item(record, keys.name, name_str(op));
        if (op.entry.kind == OpKind::Cpp) {
            set_item(record, keys.impl, keys.cpp);
            set_item(record, keys.cpp_fn_ptr,
                     py::reinterpret_steal<py::object>(PyLong_FromSize_t(static_cast<std::size_t>(
                         reinterpret_cast<std::uintptr_t>(op.entry.cpp_fn)))));
        } else {
            set_item(record, keys.impl, keys.python);
            set_item(record, keys.callable, op.entry.callable);
        }
        records.push_back(std::move(record));
    }
    // Filled only once every record exists: nothing runs between the list's
    // creation and its last item, so no Python code (a gc callback walking
    // gc.get_objects()) sees it with empty items.
    py::list listed = new_list(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        PyList_SET_ITEM(listed.ptr(), static_cast<Py_ssize_t>(i), records[i].release().ptr());
    }
    return py::reinterpret_steal<py::typing::List<py::dict>>(listed.release());
}

} // namespace pipeline
