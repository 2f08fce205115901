# Options every target of ours carries: the language level, warnings, the
# sanitizers or the fuzzer's instrumentation when asked, and no build-machine
# paths in what is built.
add_library(pinpad_options INTERFACE)
target_compile_features(pinpad_options INTERFACE cxx_std_20)
target_compile_options(pinpad_options INTERFACE -Wall -Wextra
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -fdebug-prefix-map=${PROJECT_BINARY_DIR}/=)
# GCC 12 at -O2 warns of an overlapping memcpy in "text" + std::string&&, a false
# alarm of its own (GCC bug 105651, mended in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(pinpad_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(PINPAD_SANITIZE)
  # No vptr check: component objects may come from plugins written in C or be
  # proxies, which carry a vtable but no C++ type information.
  target_compile_options(pinpad_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(pinpad_options INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr)
endif()
if(PINPAD_FUZZ)
  target_compile_options(pinpad_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined -g)
  target_link_options(pinpad_options INTERFACE -fsanitize=address,undefined)
endif()

# pinpad_target(TARGET): gives TARGET the options above, without compiler extensions.
function(pinpad_target target)
  target_link_libraries(${target} PRIVATE pinpad_options)
  set_target_properties(${target} PROPERTIES CXX_EXTENSIONS OFF C_EXTENSIONS OFF)
endfunction()

# pinpad_installed_program(TARGET): an installed program finds the runtime
# library relative to itself.
function(pinpad_installed_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endfunction()

# pinpad_unit_tests(TARGET SOURCES...): a GoogleTest program of ours, each test
# a CTest test; link what it tests with target_link_libraries as usual.
function(pinpad_unit_tests target)
  add_executable(${target} ${ARGN})
  pinpad_target(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST)
endfunction()

# pinpad_desktop_test(NAME PROGRAM FUNCTION [ENVIRONMENT...]): the Qt Test
# FUNCTION of PROGRAM on a desktop of its own (tests/desktop.sh: X11 with a
# window manager), where the window system takes part (a close, focus).
function(pinpad_desktop_test name program function)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/desktop.sh $<TARGET_FILE:${program}> ${function})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "LC_ALL=C.UTF-8;${ARGN}"
    SKIP_REGULAR_EXPRESSION "SKIP   : [A-Za-z]+::(initTestCase|${function})")
endfunction()
