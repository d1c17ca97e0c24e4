# Installs the build into a fresh prefix and checks that the tree holds the service program and
# its unit.
# cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -P CheckInstalledTree.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

if(NOT EXISTS "${PREFIX}/bin/qmzelksrv")
    message(FATAL_ERROR "the installed tree has no ${PREFIX}/bin/qmzelksrv:\n${output}")
endif()

set(unit "${PREFIX}/lib/systemd/system/qmzelksrv.service")
if(NOT EXISTS "${unit}")
    message(FATAL_ERROR "the installed tree has no ${unit}:\n${output}")
endif()
file(READ "${unit}" text)
foreach(expected "[Service]\n" "\nType=notify\n" "\nExecStart=${PREFIX}/bin/qmzelksrv\n"
                 "\nExecStopPost=-/usr/bin/find /dev/tandemix " "\nWantedBy=multi-user.target\n")
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${unit} lacks \"${expected}\":\n${text}")
    endif()
endforeach()
if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${unit} has an unreplaced placeholder:\n${text}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "${unit}: ok")
