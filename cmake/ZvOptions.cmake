# Warnings and sanitizers shared by every target of the project.

function(zv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    # Clang has no equivalent of GCC's local-only shadow warning.
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
endfunction()

if(ZV_SANITIZE)
  add_compile_options(-fsanitize=${ZV_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${ZV_SANITIZE})
  if(ZV_SANITIZE MATCHES "undefined")
    # An undefined-behaviour report fails the test instead of scrolling past.
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

if(ZV_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZV_BUILD_FUZZ needs clang (libFuzzer)")
  endif()
  # Coverage feedback from the project's own code; the fuzz programs add libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
