// The importing thread's C++ exception storage, made at import.
#include "exception_storage.hpp"

// Any standard header defines __GLIBCXX__ for libstdc++; before one, the test
// below would leave the reservation out of every build.
#include <cstddef>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace pipeline {

void reserve_exception_storage() {
#if defined(__GLIBCXX__)
    // __cxa_get_globals is declared const, so a call whose result goes unused
    // is dropped by the optimiser. The result is stored into a volatile object
    // (not through a pointer to volatile, which leaves the pointer itself free
    // to be optimised away), a store the compiler must make, so it must call.
    void* volatile storage = abi::__cxa_get_globals();
    static_cast<void>(storage);
#endif
}

} // namespace pipeline
