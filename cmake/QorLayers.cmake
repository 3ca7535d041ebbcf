# Layered static targets of the library and the check that keeps includes going downward.
#
# qor_layer(<name> SOURCES <files> HEADERS <files> [BELOW <target>])
#   A static archive of the sources (hidden visibility), linking PUBLIC only the layer below it.
# qor_layer_check(<layer>... UNLISTED <patterns>)
#   Given the layers from the lowest up, adds a build step that every layer waits for: it reads each
#   `#include "..."` of a layer's sources and headers and fails when the header named belongs to a higher
#   layer. Headers of no layer (system, third-party) are not checked. It also links, for every layer, a
#   small program holding all of that layer's objects and only the layers below, so that a call into a
#   higher layer (one declared by hand, say) fails the link. The UNLISTED patterns, relative to the
#   project folder, name where library files live: configuring fails on a file there that no layer
#   lists, so a new file cannot silently stay out of both the build and the check.

function(qor_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BELOW" "SOURCES;HEADERS")
  add_library(${name} STATIC ${arg_SOURCES} ${arg_HEADERS})
  # One section per function and object, so that the shared library's link can drop what no exported
  # function reaches (--gc-sections there).
  target_compile_options(${name} PRIVATE -fvisibility=hidden -fvisibility-inlines-hidden
    -ffunction-sections -fdata-sections)
  if(arg_BELOW)
    target_link_libraries(${name} PUBLIC ${arg_BELOW})
  endif()
  set(files "")
  foreach(f ${arg_SOURCES} ${arg_HEADERS})
    get_filename_component(abs ${f} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
    list(APPEND files ${abs})
  endforeach()
  set_target_properties(${name} PROPERTIES QOR_LAYER_FILES "${files}")
endfunction()

function(qor_layer_check)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "UNLISTED")
  set(layers ${arg_UNPARSED_ARGUMENTS})
  set(listed "")
  set(content "set(QOR_LAYERS ${layers})\n")
  foreach(layer ${layers})
    get_target_property(files ${layer} QOR_LAYER_FILES)
    list(APPEND listed ${files})
    string(APPEND content "set(QOR_LAYER_FILES_${layer} [[${files}]])\n")
  endforeach()

  set(unlisted "")
  foreach(pattern ${arg_UNLISTED})
    file(GLOB found ${PROJECT_SOURCE_DIR}/${pattern})
    foreach(f ${found})
      if(NOT f IN_LIST listed)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${f})
        list(APPEND unlisted ${rel})
      endif()
    endforeach()
  endforeach()
  if(unlisted)
    list(JOIN unlisted "\n  " text)
    message(FATAL_ERROR "Library files in no layer (add each to a layer's list in CMakeLists.txt):\n  ${text}")
  endif()

  set(list_file ${CMAKE_BINARY_DIR}/qor_layers.cmake)
  set(stamp ${CMAKE_BINARY_DIR}/qor_layers.checked)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}" @ONLY)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DQOR_LAYER_LIST=${list_file} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QorLayerCheck.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${listed} ${list_file} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/QorLayerCheck.cmake
    COMMENT "Checking that no include climbs a layer"
    VERBATIM)
  add_custom_target(qor_layer_check DEPENDS ${stamp})
  foreach(layer ${layers})
    add_dependencies(${layer} qor_layer_check)
  endforeach()

  set(main_file ${CMAKE_BINARY_DIR}/layer-check/layer_link_main.cpp)
  file(CONFIGURE OUTPUT ${main_file} CONTENT "int main() { return 0; }\n")
  foreach(layer ${layers})
    add_executable(${layer}_link_check ${main_file})
    target_link_libraries(${layer}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}>")
    set_target_properties(${layer}_link_check PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layer-check)
  endforeach()
endfunction()
