# The page for a folder rather than a server (MORVPORT_WEB_SINGLE_FILE):
# site-file/ in the build tree holds the built site's HTML and scripts, and
# its morvport.js carries every other file of the site (the module, the
# samples) inside it, served to the page's fetches by web/offline.js, so
# that index.html opened from a folder (file://) recolours and fits as the
# served page does. What goes in is what the site target put in site/, so
# that a file added to the site is carried too.
#
# Run as a script: cmake -DSITE=... -DOUT=... -DOFFLINE_JS=... -P single_file.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  file(REMOVE_RECURSE ${OUT})
  file(MAKE_DIRECTORY ${OUT})
  # The site is one flat folder; a subfolder would not be carried.
  file(GLOB names LIST_DIRECTORIES false RELATIVE ${SITE} ${SITE}/*)
  list(SORT names)
  set(table "")
  foreach(name IN LISTS names)
    if(name MATCHES "\\.(html|js)$")
      if(NOT name STREQUAL "morvport.js")
        file(COPY ${SITE}/${name} DESTINATION ${OUT})
      endif()
    else()
      file(READ ${SITE}/${name} hex HEX)
      string(APPEND table "  \"${name}\": \"${hex}\",\n")
    endif()
  endforeach()
  file(READ ${OFFLINE_JS} offline)
  file(READ ${SITE}/morvport.js loader)
  file(WRITE ${OUT}/morvport.js
       "// Built for opening from a folder: the site's other files, by name.\n"
       "const morvOfflineFiles = {\n${table}};\n${offline}${loader}")
  return()
endif()

set(site_file ${CMAKE_CURRENT_BINARY_DIR}/site-file)
add_custom_target(site_file ALL
  COMMAND ${CMAKE_COMMAND} -DSITE=${site} -DOUT=${site_file}
          -DOFFLINE_JS=${CMAKE_CURRENT_SOURCE_DIR}/offline.js
          -P ${CMAKE_CURRENT_SOURCE_DIR}/single_file.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/offline.js ${CMAKE_CURRENT_SOURCE_DIR}/single_file.cmake
  COMMENT "Making the page for a folder in site-file/"
  VERBATIM)
add_dependencies(site_file site morvweb)
