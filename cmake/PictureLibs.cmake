# The picture libraries of a cross-build (the Windows program, the page):
# static zlib, libpng and libjpeg-turbo built from Debian's own source
# packages by scripts/build-picture-libs, as the Linux build links Debian's
# binary packages of the same sources. They are built once per target into
# build-picture-libs/<target> in the checkout, which neither a fresh
# configure nor removing a build tree throws away, and handed to
# find_package(PNG) and find_package(JPEG) as the static archives, so that a
# program links them in and needs no DLL or side module for them.
#
# The Windows toolchain (cmake/mingw-w64.cmake) includes this right after
# the project's project() call; web/CMakeLists.txt includes it itself.
include_guard(GLOBAL)

if(EMSCRIPTEN)
  set(morvport_picture_target emscripten)
elseif(MINGW AND CMAKE_CROSSCOMPILING)
  set(morvport_picture_target mingw-w64)
else()
  return()
endif()

get_filename_component(morvport_checkout ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)
set(MORVPORT_PICTURE_LIBS_DIR ${morvport_checkout}/build-picture-libs/${morvport_picture_target}
    CACHE PATH "Where scripts/build-picture-libs installs the static picture libraries")
set(dir ${MORVPORT_PICTURE_LIBS_DIR})

# Does nothing when the folder holds these versions already; otherwise
# fetches the sources (or takes them from dir/src) and builds them.
execute_process(
  COMMAND ${morvport_checkout}/scripts/build-picture-libs ${morvport_picture_target} ${dir}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "scripts/build-picture-libs ${morvport_picture_target} failed (above); "
                      "morvkit and the page need the libraries it builds")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${morvport_checkout}/scripts/build-picture-libs ${dir}/share/picture-libs/stamp)

# The archives by name, so that the find modules take these and never a
# system's import library of the same name (libz.dll.a of the MinGW tree);
# FindPNG links zlib after libpng through ZLIB::ZLIB.
set(ZLIB_INCLUDE_DIR ${dir}/include CACHE PATH "zlib's headers")
set(ZLIB_LIBRARY ${dir}/lib/libz.a CACHE FILEPATH "The static zlib")
set(PNG_PNG_INCLUDE_DIR ${dir}/include CACHE PATH "libpng's headers")
set(PNG_LIBRARY ${dir}/lib/libpng16.a CACHE FILEPATH "The static libpng")
set(JPEG_INCLUDE_DIR ${dir}/include CACHE PATH "libjpeg's headers")
set(JPEG_LIBRARY ${dir}/lib/libjpeg.a CACHE FILEPATH "The static libjpeg")
# For anything else looking there: pkg-config files, other find modules.
list(PREPEND CMAKE_FIND_ROOT_PATH ${dir})
list(PREPEND CMAKE_PREFIX_PATH ${dir})
unset(dir)
