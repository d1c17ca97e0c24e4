add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Failures are thrown as COkvException pointers on purpose, throughout the code base, and
    # -Wterminate is kept quiet for them; nothing else needs silencing.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-terminate>)
endif()
