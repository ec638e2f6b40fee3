# Our own targets build clean at this level; CI turns warnings into errors.
function(qvreg_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${QVREG_WERROR}>:/WX>)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${QVREG_WERROR}>:-Werror>)
  endif()
endfunction()
