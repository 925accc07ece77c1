# The public header states the version for programs that include it; the
# package states it for find_package and pkg-config. Configure stops when the
# two disagree, so that neither can be bumped alone.
function(morvport_check_header_version header)
  file(STRINGS ${header} lines REGEX "^#define MORVPORT_VERSION")
  foreach(part MAJOR MINOR PATCH)
    set(${part} "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define MORVPORT_VERSION_${part} +([0-9]+)$")
        set(${part} ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  set(text "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^#define MORVPORT_VERSION +\"([^\"]*)\"$")
      set(text ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(NOT "${MAJOR}.${MINOR}.${PATCH}" STREQUAL PROJECT_VERSION OR
     NOT text STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${header} gives version ${MAJOR}.${MINOR}.${PATCH} (\"${text}\"), "
                        "the project ${PROJECT_VERSION}: change both together.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
endfunction()
