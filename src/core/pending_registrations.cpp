// The slots where native registrations wait for the registry mutex's holder.
#include "core/pending_registrations.hpp"

namespace pipeline {

bool PendingRegistrations::leave(PendingRegistration& r) noexcept {
    // Dealt out in turn at each thread's first wait: threads that register
    // at once get slots of their own, up to kSlots of them.
    thread_local const std::size_t mine =
        threads_seen_.fetch_add(1, std::memory_order_relaxed) % kSlots;
    PendingRegistration* empty = nullptr;
    return slots_[mine].registration.compare_exchange_strong(empty, &r, std::memory_order_release,
                                                             std::memory_order_relaxed);
}

void PendingRegistrations::make_all(void (*prepare)(const PendingRegistration&) noexcept,
                                    void (*make)(PendingRegistration&) noexcept) noexcept {
    PendingRegistration* taken[kSlots];
    std::size_t count = 0;
    for (Slot& slot : slots_) {
        PendingRegistration* r = slot.registration.load(std::memory_order_acquire);
        if (r != nullptr) {
            // Each registration's line comes from its caller's core: asking
            // for all of them before making the first overlaps the fetches.
            __builtin_prefetch(r, 1);
            // Emptied before `done` is set: a caller that sees it done finds
            // its slot free for its next registration, and no later holder
            // finds it again.
            slot.registration.store(nullptr, std::memory_order_relaxed);
            taken[count++] = r;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        prepare(*taken[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        make(*taken[i]);
        taken[i]->done.store(true, std::memory_order_release);
    }
}

void PendingRegistrations::forget() noexcept {
    for (Slot& slot : slots_) {
        slot.registration.store(nullptr, std::memory_order_relaxed);
    }
}

} // namespace pipeline
