# Proves that the folder libraries turn a call the include rules forbid into a failed link:
# the same file that calls the engine links with the engine's library and fails with base's.
#   cmake -DBUILD_DIR=<build directory> -P check_link_rules.cmake
function(link_probe target result output)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${target}
                  RESULT_VARIABLE code OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${result} ${code} PARENT_SCOPE)
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

link_probe(upd_probe_update_call_link_check code text)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "the probe does not link even with the engine's library:\n${text}")
endif()

link_probe(upd_probe_base_call_link_check code text)
if(code EQUAL 0)
  message(FATAL_ERROR "a call from base into the engine linked: the libraries do not hold the "
                      "include rules")
endif()
if(NOT text MATCHES "undefined reference to [`']ZstdStream::")
  message(FATAL_ERROR "the link failed, but not for the engine's missing symbol:\n${text}")
endif()
message(STATUS "a call from base into the engine fails to link, as it must")
