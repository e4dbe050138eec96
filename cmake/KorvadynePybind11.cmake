# The pybind11 that korvadyne and every client module build against: 3.0.2 <= version < 3.1.
# A client's Data must have the very layout of korvadyne's, and only one pybind11 series
# guarantees it. The pins in pyproject.toml say the same.
set(KORVADYNE_PYBIND11_MIN 3.0.2)
set(KORVADYNE_PYBIND11_BELOW 3.1)
set(KORVADYNE_PYBIND11_REQUIREMENT "pybind11>=${KORVADYNE_PYBIND11_MIN},<${KORVADYNE_PYBIND11_BELOW}")

# Finds pybind11 within the range, passing over any other version on the search path: a
# venv's site-packages may come before the build environment's and hold a newer one. The
# check after the search also refuses a version file that ignores ranges. Sets `message_var`
# to the reason when nothing qualifies, else to "". Extra arguments go to find_package.
macro(korvadyne_find_pybind11 message_var)
  find_package(pybind11 ${KORVADYNE_PYBIND11_MIN}...<${KORVADYNE_PYBIND11_BELOW} CONFIG QUIET
               ${ARGN})
  set(${message_var} "")
  if(pybind11_FOUND)
    if(pybind11_VERSION VERSION_LESS KORVADYNE_PYBIND11_MIN
       OR pybind11_VERSION VERSION_GREATER_EQUAL KORVADYNE_PYBIND11_BELOW)
      set(${message_var} "found ${pybind11_VERSION} at ${pybind11_DIR}")
    endif()
  elseif(pybind11_CONSIDERED_VERSIONS)
    foreach(_korvadyne_config _korvadyne_version IN ZIP_LISTS pybind11_CONSIDERED_CONFIGS
                                                             pybind11_CONSIDERED_VERSIONS)
      list(APPEND ${message_var} "found ${_korvadyne_version} at ${_korvadyne_config}")
    endforeach()
    # One file reached by two search paths is considered twice.
    list(REMOVE_DUPLICATES ${message_var})
    list(JOIN ${message_var} "; " ${message_var})
  else()
    set(${message_var} "found none")
  endif()
  if(${message_var})
    set(${message_var} "korvadyne needs ${KORVADYNE_PYBIND11_REQUIREMENT}, ${${message_var}}")
  endif()
endmacro()
