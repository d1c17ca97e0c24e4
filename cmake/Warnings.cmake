add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Parts throw error objects by pointer on purpose; nothing else needs silencing.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-terminate>)
endif()
