# cmake -DHEADER=... -DOUT=... -P CompileExample.cmake: writes the example in
# HEADER's opening comment (its lines indented "//   ") as a source file of its
# own, so that a test can compile exactly what the comment shows.
file(STRINGS "${HEADER}" lines)
set(source "#include <comrt/Marshal.h>\n")
foreach(line IN LISTS lines)
  if(line MATCHES "^#")
    break()
  endif()
  if(line MATCHES "^//   (.*)$")
    string(APPEND source "${CMAKE_MATCH_1}\n")
  elseif(line STREQUAL "//")
    string(APPEND source "\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${source}")
