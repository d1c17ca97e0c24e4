# tandemix_fuzz(<name> SOURCES ... LIBS ...): a libFuzzer target, built only when TANDEMIX_FUZZ is
# on (clang only). Everything in such a build is compiled with coverage for the fuzzer and with
# AddressSanitizer and UndefinedBehaviorSanitizer; scripts/fuzz builds and runs the targets listed
# in <build>/fuzz-targets.txt.
option(TANDEMIX_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(TANDEMIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "TANDEMIX_FUZZ needs clang (CC=clang CXX=clang++)")
    endif()
    if(NOT TANDEMIX_SANITIZE STREQUAL "")
        message(FATAL_ERROR "TANDEMIX_FUZZ brings its own sanitizers; leave TANDEMIX_SANITIZE empty")
    endif()
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "")
endif()

function(tandemix_fuzz name)
    if(NOT TANDEMIX_FUZZ)
        return()
    endif()
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${name}\n")
endfunction()
