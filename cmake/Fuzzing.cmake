# TANDEMIX_FUZZ builds libFuzzer targets with clang: every object gets the fuzzer's coverage
# instrumentation and the address and undefined-behaviour sanitizers; only the fuzz programs
# link libFuzzer's main. scripts/fuzz configures, builds and runs them.
option(TANDEMIX_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(TANDEMIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TANDEMIX_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
    endif()
    if(NOT TANDEMIX_SANITIZE STREQUAL "")
        message(FATAL_ERROR "TANDEMIX_FUZZ brings its own sanitizers; leave TANDEMIX_SANITIZE empty")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    add_custom_target(tandemix_fuzzers)
endif()

# tandemix_fuzzer(<name> SOURCES ... LIBS ... [CORPUS <seed folder>] [OPTIONS -flag=value ...]):
# one libFuzzer program in <build>/fuzz, with its seed corpus recorded beside it as <name>.corpus
# and its own libFuzzer flags as <name>.options.
function(tandemix_fuzzer name)
    if(NOT TANDEMIX_FUZZ)
        return()
    endif()
    cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;OPTIONS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    if(F_CORPUS)
        file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.corpus "${F_CORPUS}\n")
    endif()
    list(JOIN F_OPTIONS "\n" options)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz/${name}.options "${options}\n")
    add_dependencies(tandemix_fuzzers ${name})
endfunction()
