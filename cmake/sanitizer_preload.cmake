# SANITIZER_PRELOAD: the sanitizers' runtimes of this build, joined by ":", for a program not
# built with them (nbdkit) that loads a library built with them (the plugins): they must be loaded
# into it first. Empty in a build without sanitizers.
set(SANITIZER_PRELOAD "")
foreach(sanitizer address undefined)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*${sanitizer}")
    if(sanitizer STREQUAL "address")
      set(runtime libasan.so)
    else()
      set(runtime libubsan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND SANITIZER_PRELOAD ${path})
  endif()
endforeach()
list(JOIN SANITIZER_PRELOAD ":" SANITIZER_PRELOAD)
