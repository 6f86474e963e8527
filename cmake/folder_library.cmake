# One static library per folder of src, and beside it a program that proves the library links with
# only the libraries its folder may use (tools/check_includes.py names them).
#
#   upd_folder_library(NAME [EXCLUDE_FROM_ALL]
#                      SOURCES file...            the folder's own files, one a line, sorted
#                      USES library...            the folder libraries it may include and call
#                      LIBRARIES target...        outside libraries (SDL, libcurl...)
#                      CHECK_SOURCES file...)     what the check needs besides (a key per program)
#
# A static library alone never fails to link: a call to a folder the library may not use would
# resolve in the program, which links them all. NAME_link_check takes every object of the library
# (whole archive) and links it with USES alone, so such a call is an undefined reference there and
# the build stops.
function(upd_folder_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "EXCLUDE_FROM_ALL" "" "SOURCES;USES;LIBRARIES;CHECK_SOURCES")
  set(exclude "")
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  add_library(${name} STATIC ${exclude} ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${arg_USES} ${arg_LIBRARIES})

  add_executable(${name}_link_check ${exclude} ${PROJECT_SOURCE_DIR}/cmake/link_check.cpp
                 ${arg_CHECK_SOURCES})
  target_link_libraries(${name}_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${name}>")
  set_target_properties(${name}_link_check PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/link-check)
endfunction()
