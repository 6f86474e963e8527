# What the Windows build adds to the main CMakeLists.txt, which includes this before its targets.

# The C++ and GCC run-times go inside each executable. What they leave, libwinpthread-1.dll, and
# the GCC run-time that libtool links libsodium's DLL with, libgcc_s_seh-1.dll, ship beside it.
add_link_options(-static-libgcc -static-libstdc++)

# The DLLs the programs load lie beside them, so that build-windows/upd.exe runs as it is; bsdtar
# (the tar of Windows 10 and later) goes to tools/ for the tests, which put it in System32.
file(GLOB runtime_dlls ${UPD_WINDOWS_PREFIX}/bin/*.dll)
foreach(gcc_dll libwinpthread-1.dll libgcc_s_seh-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${gcc_dll}
                  OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND runtime_dlls ${found})
endforeach()
foreach(dll ${runtime_dlls})
  get_filename_component(dll_name ${dll} NAME)
  configure_file(${dll} ${PROJECT_BINARY_DIR}/${dll_name} COPYONLY)
endforeach()
if(EXISTS ${UPD_WINDOWS_PREFIX}/tools/bsdtar.exe)
  configure_file(${UPD_WINDOWS_PREFIX}/tools/bsdtar.exe ${PROJECT_BINARY_DIR}/tools/bsdtar.exe COPYONLY)
endif()

# The unit tests run under Wine, which finds the DLLs in the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/tests/windows/wine-run;${PROJECT_BINARY_DIR}")

# Once every target exists: what only the Windows build of the programs and tests needs.
function(upd_windows_targets)
  # SDL's pkg-config renames main to SDL_main in its Cflags but puts the start-up code that calls
  # it (SDLmain, which splits the command line into argc and argv) only in its static flags.
  # -mwindows: a window program, which opens no console.
  set(sdlmain ${SDL_LIBRARY_DIRS}/libSDLmain.a)
  if(NOT EXISTS ${sdlmain})
    message(FATAL_ERROR "SDL's start-up library is missing: ${sdlmain}")
  endif()
  # Only the window programs start through SDLmain: the rename is theirs alone, so that the
  # publisher's console tool upd-manifest keeps its own main.
  # SDL_ttf's pkg-config requires SDL's and so carries the same rename.
  foreach(sdl_target PkgConfig::SDL PkgConfig::SDL_TTF)
    if(TARGET ${sdl_target})
      get_target_property(sdl_options ${sdl_target} INTERFACE_COMPILE_OPTIONS)
      if(sdl_options)
        list(REMOVE_ITEM sdl_options -Dmain=SDL_main)
        set_target_properties(${sdl_target} PROPERTIES INTERFACE_COMPILE_OPTIONS "${sdl_options}")
      endif()
    endif()
  endforeach()
  foreach(program upd upd_testkey)
    if(TARGET ${program})
      target_compile_definitions(${program} PRIVATE main=SDL_main)
      target_link_libraries(${program} PRIVATE mingw32 ${sdlmain})
      target_link_options(${program} PRIVATE -mwindows)
    endif()
  endforeach()
  # Winsock, for the socket calls of the platform layer; WinHTTP, for the system's proxy settings;
  # COM, for the Network List Manager's word on a metered link.
  target_link_libraries(upd_platform PUBLIC ws2_32 winhttp crypt32 ole32 uuid)

  if(NOT BUILD_TESTING)
    return()
  endif()
  # For the tests of the real program: a tar.exe that leaves a mark when it runs.
  add_executable(fake_tar ${PROJECT_SOURCE_DIR}/tests/windows/fake_tar.cpp)
  target_link_options(fake_tar PRIVATE -static)

  # Tests of the real program under Wine (tests/windows/test_*.py, one a line). They share one
  # Wine prefix, so they run one at a time.
  set(wine_tests
    test_wine_command_line
    test_wine_delta
    test_wine_headless
    test_wine_http
    test_wine_names
    test_wine_post_install
    test_wine_release_tree
    test_wine_self_update
    test_wine_switch_crash
    test_wine_tar
    test_wine_temporaries
    test_wine_verify
    test_wine_window)
  foreach(test_name ${wine_tests})
    add_test(NAME wine.${test_name}
             COMMAND /usr/bin/python3 -m unittest -v ${test_name}
             WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/windows)
    set_tests_properties(wine.${test_name} PROPERTIES
      ENVIRONMENT "UPD_BINARY_DIR=${PROJECT_BINARY_DIR};UPD_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      RUN_SERIAL TRUE TIMEOUT 900)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL upd_windows_targets)
