// The importing thread's C++ exception storage, made at import.
#include "exception_storage.hpp"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace pipeline {

void reserve_exception_storage() {
#if defined(__GLIBCXX__)
    // Declared const: the volatile store keeps the call from being dropped.
    volatile void* storage = abi::__cxa_get_globals();
    static_cast<void>(storage);
#endif
}

} // namespace pipeline
