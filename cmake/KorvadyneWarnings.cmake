# Warning and sanitizer flags for every target of ours: korvadyne and the
# clients of this tree (the test client and the benchmark's helper).
option(KORVADYNE_WERROR "Treat compiler warnings as errors" OFF)
set(KORVADYNE_SANITIZE "" CACHE STRING "Comma-separated sanitizers, e.g. address,undefined")

function(korvadyne_apply_flags target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wconversion -Wcast-qual
                                           -Wundef -Wnon-virtual-dtor)
  if(KORVADYNE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(KORVADYNE_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${KORVADYNE_SANITIZE}
                                             -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${KORVADYNE_SANITIZE})
    # pybind11's dispatcher catches the forced unwind that ends a daemon thread
    # at exit by reference, an object the runtime never made: the null check
    # would report it at every exit with a call in flight. ASan still reports
    # a real null dereference.
    if(KORVADYNE_SANITIZE MATCHES "undefined")
      target_compile_options(${target} PRIVATE -fno-sanitize=null)
    endif()
  endif()
endfunction()
