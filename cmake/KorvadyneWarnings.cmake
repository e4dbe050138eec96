# Warning and sanitizer flags for every target of ours.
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
  endif()
endfunction()
