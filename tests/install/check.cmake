# Installs the build tree into a scratch prefix, then builds programs against
# it as other projects would: with find_package, with pkg-config, and the
# README's example, and runs them.
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGV}")
  endif()
endfunction()
function(run_output var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

# The corpus files whose first image is 0 columns wide with rows: by default
# the library ends the program on them.
# (Notes hold semicolons, CMake's list separator; no column read here does.)
file(READ ${CORPUS}/MANIFEST.tsv manifest)
string(REPLACE ";" "," manifest "${manifest}")
string(STRIP "${manifest}" manifest)
string(REPLACE "\n" ";" manifest "${manifest}")
list(POP_FRONT manifest header)
string(REPLACE "\t" ";" header "${header}")
foreach(column file img_w img_h)
  list(FIND header ${column} ${column})
endforeach()
set(unsizable "")
foreach(row IN LISTS manifest)
  string(REPLACE "\t" ";" row "${row}")
  list(GET row ${file} name)
  list(GET row ${img_w} w)
  list(GET row ${img_h} h)
  if(w STREQUAL "0" AND h MATCHES "^[1-9]")
    list(APPEND unsizable ${CORPUS}/files/${name})
  endif()
endforeach()
if(NOT unsizable)
  message(FATAL_ERROR "the corpus manifest lists no image of width 0 with rows")
endif()
list(LENGTH unsizable count)
message(STATUS "${count} corpus files with an image of width 0 and rows")

run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f include/morvport/agif.h include/morvport/gifcode.h ${LIBDIR}/pkgconfig/morvport.pc
        ${LIBDIR}/cmake/morvport/morvportConfig.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# Found with find_package.
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}
    -DEXAMPLE=${EXAMPLE})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
run(${WORK}/cmake-build/consumer ${WORK} ${unsizable})

# Built by hand with what pkg-config says.
set(pkg_config ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig ${PKG_CONFIG})
run_output(pc_version ${pkg_config} --modversion morvport)
string(STRIP "${pc_version}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config gives version ${pc_version}, the package is ${VERSION}")
endif()
run_output(pc_flags ${pkg_config} --cflags --libs morvport)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
run(${CXX} -std=c++17 -Wall -Wextra -Wpedantic -Werror ${cxx_flags}
    "-DPACKAGE_VERSION=\"${pc_version}\"" ${SOURCE}/consumer.cpp ${pc_flags}
    -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK}/pkg-config-consumer)
run(${WORK}/pkg-config-consumer ${WORK} ${unsizable})

# The README's example copies the sample portrait byte for byte: the reader
# keeps everything the writer writes.
run_output(said ${WORK}/cmake-build/copy_gif ${EXAMPLES}/input.gif ${WORK}/copy.gif)
set(expected "${EXAMPLES}/input.gif: 95 x 95 pixels, 256 colours\n")
if(NOT said STREQUAL expected)
  message(FATAL_ERROR "copy_gif printed\n${said}instead of\n${expected}")
endif()
file(SHA256 ${EXAMPLES}/input.gif original)
file(SHA256 ${WORK}/copy.gif copy)
if(NOT copy STREQUAL original)
  message(FATAL_ERROR "copy_gif did not write back examples/input.gif unchanged")
endif()

# Added with add_subdirectory: the same target, only the public headers.
run(${CMAKE_COMMAND} -S ${ROOT}/tests/install/subdir -B ${WORK}/subdir-build
    -DMORVPORT_ROOT=${ROOT} -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS})
run(${CMAKE_COMMAND} --build ${WORK}/subdir-build --parallel 4 --target subdir_consumer)
run(${WORK}/subdir-build/subdir_consumer)
