// The op table, its mutex, and every operation that reads or writes them.
#include "core/op_table.hpp"

#include "core/listing_objects.hpp"
#include "core/op_arena.hpp"
#include "core/op_error.hpp"
#include "core/op_index.hpp"
#include "core/pending_registrations.hpp"

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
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

// Lookups, listings and Python registrations hold the mutex for a scope;
// native registrations take it as make_registration says.
using RegistryLock = std::lock_guard<std::mutex>;

// Like the mutex, usable at any time.
constexpr bool constant_initialised_pending_registrations() {
    PendingRegistrations probe; // a constant expression only with a constexpr constructor
    static_cast<void>(probe);
    return true;
}
static_assert(constant_initialised_pending_registrations(),
              "PendingRegistrations' constructor is not constexpr");
static_assert(std::is_trivially_destructible<PendingRegistrations>::value,
              "PendingRegistrations has a destructor: it may be used after it ran");

PendingRegistrations& pending_registrations() {
    static PendingRegistrations pending;
    return pending;
}

// A fork copies the mutex as it is, but only the forking thread: had another
// thread held it, the child would wait for it forever. Holding it across the
// fork means every registration is, in the child, complete or absent. The
// forking thread holds the interpreter lock first when it is os.fork(), the
// one lock order of the system; the mutex is never held while waiting for it.
void lock_for_fork() {
    pthread_mutex_lock(registry_mutex().native_handle());
}
void unlock_in_parent() {
    pthread_mutex_unlock(registry_mutex().native_handle());
}
void unlock_in_child() {
    pending_registrations().forget();
    pthread_mutex_unlock(registry_mutex().native_handle());
}

// Deliberately never destroyed: a static table would be torn down after the
// interpreter is finalised and drop Python references into a dead runtime.
OpTable& registry() {
    static OpTable& reg = [&]() -> OpTable& {
        pthread_atfork(&lock_for_fork, &unlock_in_parent, &unlock_in_child);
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
    RegistryLock lock(registry_mutex());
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

// How a native registration waits for its holder (make_registration): it
// pauses (some 20 ns each on this project's x86-64 machines), every
// kTryEvery pauses (~3 us) tries the mutex and, failing, yields its core,
// which may run the holder where threads outnumber cores; after kSpins
// (~90 us) it sleeps on the mutex. `make bench`'s 8 threads x 100,000
// registrations on 15 cores: 175 ms; trying every 16 pauses, 184 (each try
// takes the mutex's cache line from its holder); sleeping after 256, 202 (a
// sleeper costs its holder a wake-up). On 2 cores (taskset), against 1
// thread's 800,000: 2.7 times, as with every thread making its own; 3.1
// without the yield.
constexpr unsigned kTryEvery = 128;
constexpr unsigned kSpins = 4096;

// Under the mutex, before making a batch of registrations: the index's lines
// that each will read come at once, not one after another, often from the
// core that made the last registration there. `make bench`'s 8 threads x
// 100,000 registrations: 175 ms, 193 without.
void prepare(const PendingRegistration& r) noexcept {
    registry().index.prefetch(r.hash);
}

// Makes a native registration under the mutex, whichever thread left it;
// whatever happens, the outcome goes to `r`.
void make(PendingRegistration& r) noexcept {
    try {
        r.node = insert(std::move(r.name), r.hash, OpEntry{OpKind::Cpp, r.fn, {}});
        if (r.node != nullptr) {
            // None is immortal in CPython 3.12 and 3.13 (not in 3.11, which
            // the build refuses): an uncounted reference to it changes no
            // reference count, so no thread here needs the interpreter lock.
            // It is set only once the entry is in the table, so no failing
            // path holds a reference to release, and the table, never
            // destroyed, never releases it.
            r.node->entry.callable = py::reinterpret_steal<py::object>(Py_None);
        }
    } catch (...) {
        r.error = std::current_exception();
    }
}

// Makes `r`, now if the mutex is free, else through the mutex's holder.
//
// Were every registration made by its own thread under the mutex, each would
// fetch the table's cache lines (its state, the newest entry, the index)
// from the core of the one before, and a waiter that sleeps costs a wake-up:
// `make bench`'s 8 threads x 100,000 registrations took 341 ms, 3.9 times 1
// thread's 800,000. A thread that finds the mutex taken therefore leaves its
// registration in a slot, and every holder makes all that it finds before it
// unlocks, with the table's lines in its own cache: 175 ms, 1.9 times. A
// holder that makes only its own leaves the others to take the mutex each:
// 2.8 times.
void make_registration(PendingRegistration& r) {
    std::mutex& m = registry_mutex();
    PendingRegistrations& pending = pending_registrations();
    if (m.try_lock()) {
        make(r);
        pending.make_all(&prepare, &make);
        m.unlock();
        return;
    }
    if (!pending.leave(r)) {
        RegistryLock lock(m);
        make(r);
        pending.make_all(&prepare, &make);
        return;
    }
    // The holder makes `r` unless it took the slots before `r` was left;
    // then the next holder does: this thread, if no other takes the mutex
    // first.
    for (unsigned spins = 1; !r.done.load(std::memory_order_acquire); ++spins) {
        if (spins > kSpins) {
            m.lock();
        } else if (spins % kTryEvery != 0) {
            cpu_relax();
            continue;
        } else if (!m.try_lock()) {
            std::this_thread::yield();
            continue;
        }
        pending.make_all(&prepare, &make);
        m.unlock();
    }
}

} // namespace

void register_cpp_op(const std::string& name, CppOpFn fn) {
    // The copy and the hash are made before the lock is taken.
    PendingRegistration r;
    r.name = name;
    r.fn = fn;
    r.hash = hash_of(r.name);
    make_registration(r);
    if (r.error) {
        std::rethrow_exception(r.error);
    }
    if (r.node == nullptr) {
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
        RegistryLock lock(registry_mutex());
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
        RegistryLock lock(registry_mutex());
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
