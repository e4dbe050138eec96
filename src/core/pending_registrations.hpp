// Native registrations left, while another thread holds the registry mutex, for its holder to make.
#pragma once

#include <pipeline/pipeline.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace pipeline {

struct OpNode;

// One native registration, on its caller's stack. The caller fills `name`,
// `fn` and `hash`; whichever thread makes it, under the registry mutex, sets
// `node` or `error`, then `done`, and touches it no more: the caller may
// return as soon as it sees `done`. One cache line, which the maker fetches
// once, and the caller once again for the outcome.
struct alignas(64) PendingRegistration {
    std::string name; // moved into the entry when made
    CppOpFn fn = nullptr;
    std::uint32_t hash = 0;
    std::atomic<bool> done{false};
    OpNode* node = nullptr;   // the new entry; null when the name was taken
    std::exception_ptr error; // what making it threw (std::bad_alloc, std::length_error)
};

// Each thread leaves its registration in a slot of its own, a cache line that
// no other thread writes but the mutex's holder, which finds them all with
// independent reads: with slots packed 8 to a line, `make bench`'s 8 threads
// x 100,000 registrations took 193 ms instead of 175. Constant-initialised
// and never destroyed, like the registry mutex.
class PendingRegistrations {
public:
    // Threads beyond this number share slots; one that finds its slot taken
    // registers under the mutex instead.
    static constexpr std::size_t kSlots = 16;

    // Leaves `r` for the mutex's holder; false, changing nothing, when this
    // thread's slot holds another thread's registration.
    bool leave(PendingRegistration& r) noexcept;

    // Under the registry mutex: takes every registration left, calls
    // `prepare` on each, then makes each with `make` and sets it done.
    void make_all(void (*prepare)(const PendingRegistration&) noexcept,
                  void (*make)(PendingRegistration&) noexcept) noexcept;

    // In a child process after fork, with the mutex held: the registrations
    // left belong to threads that the child lacks, and none of them is made.
    void forget() noexcept;

private:
    struct alignas(64) Slot {
        std::atomic<PendingRegistration*> registration{nullptr};
    };

    Slot slots_[kSlots];
    alignas(64) std::atomic<unsigned> threads_seen_{0}; // deals the slots out
};

} // namespace pipeline
