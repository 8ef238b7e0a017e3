# Warnings for our own targets only; third-party headers come in as SYSTEM includes.
function(calmora_target_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic)
    if(CALMORA_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
