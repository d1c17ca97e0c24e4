# The update check of zelk: the reader of the update information (expat), the download (libcurl),
# and, in zelk_shell, the worker, its dialogs and the application's operation. Included by
# src/shell/CMakeLists.txt once zelk_shell exists.
find_package(EXPAT REQUIRED)
find_package(CURL REQUIRED)

add_library(zelk_update_reader STATIC UpdateInfoReader.cpp)
target_link_libraries(zelk_update_reader PUBLIC EXPAT::EXPAT)

add_library(zelk_update_download STATIC DownloadUpdateInfo.cpp)
target_link_libraries(zelk_update_download PUBLIC zelk_update_reader CURL::libcurl Threads::Threads)

target_sources(zelk_shell PRIVATE
    CheckForUpdatesDlg.cpp
    NewVersion.cpp
    NewVersionDlg.cpp
    UpdateCheck.cpp
    UpdateSettings.cpp)
target_link_libraries(zelk_shell PUBLIC zelk_update_download)

tandemix_fuzzer(update_info_reader_fuzzer
    SOURCES fuzz/UpdateInfoReaderFuzzer.cpp
    LIBS zelk_update_reader
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/tests/update
    OPTIONS -max_len=4096)

if(NOT TANDEMIX_TESTS)
    return()
endif()
set(zelk_update_test_definitions
    ZELK_UPDATE_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/update"
    ZELK_UPDATE_SERVER="${CMAKE_CURRENT_SOURCE_DIR}/tests/update_server.py")

tandemix_test(zelk_update_reader_test
    SOURCES tests/UpdateInfoReaderTest.cpp
    LIBS zelk_update_reader)
target_compile_definitions(zelk_update_reader_test PRIVATE ${zelk_update_test_definitions})

add_library(zelk_update_test_server STATIC tests/TestUpdateServer.cpp)
target_link_libraries(zelk_update_test_server PUBLIC zelk_update_download)
target_compile_definitions(zelk_update_test_server PUBLIC ${zelk_update_test_definitions})

# One CTest entry for the whole program: its cases share one server, which is slow to start.
add_executable(zelk_update_download_test tests/DownloadUpdateInfoTest.cpp)
target_link_libraries(zelk_update_download_test PRIVATE
    zelk_update_test_server GTest::gtest GTest::gtest_main)
set_target_properties(zelk_update_download_test PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME zelk_update_download COMMAND zelk_update_download_test)
set_tests_properties(zelk_update_download PROPERTIES TIMEOUT 120)

# The manager tests' suppressions (reports inside Qt and the X libraries only).
set(zelk_update_test_environment
    "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/qt.supp $ENV{TSAN_OPTIONS}"
    "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/lsan.supp $ENV{LSAN_OPTIONS}"
    "ASAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/tests/asan.supp $ENV{ASAN_OPTIONS}")

find_package(Qt6 REQUIRED COMPONENTS Test)
add_executable(zelk_update_check_test tests/UpdateCheckTest.cpp)
set_target_properties(zelk_update_check_test PROPERTIES
    AUTOMOC ON
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(zelk_update_check_test PRIVATE zelk_shell zelk_update_test_server Qt6::Test)
add_test(NAME zelk_update_check COMMAND zelk_update_check_test)
set_tests_properties(zelk_update_check PROPERTIES
    TIMEOUT 120 ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${zelk_update_test_environment}")

find_program(XVFB_PROGRAM Xvfb)
find_package(Python3 COMPONENTS Interpreter)
if(XVFB_PROGRAM AND Python3_FOUND)
    add_test(NAME zelk_update_end_to_end
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/zelk_update_end_to_end.py
                     ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR})
    set_tests_properties(zelk_update_end_to_end PROPERTIES
        TIMEOUT 180 ENVIRONMENT "${zelk_update_test_environment}")
endif()
