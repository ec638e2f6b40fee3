# Our own targets build clean at this level; CI turns warnings into errors.
function(qvreg_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${QVREG_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${QVREG_WERROR}>:-Werror>)
    # GCC 12 sees overlapping copies in libstdc++'s own string concatenation when optimising
    # (GCC bug 105329): a false alarm on "x" + std::string.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
  endif()
endfunction()
