# Installs the build into a fresh prefix and checks that the tree holds the service program and
# its unit, and the scripting control with the session bus's service file.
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
# The scripting control, its libraries and the bus's service file that starts it.
foreach(file bin/qmzelkax lib/libqmzelkax.so lib/libqmzelkapi.so)
    if(NOT EXISTS "${PREFIX}/${file}")
        message(FATAL_ERROR "the installed tree has no ${PREFIX}/${file}:\n${output}")
    endif()
endforeach()
set(bus_service "${PREFIX}/share/dbus-1/services/com.quillomark.QMZELK.service")
if(NOT EXISTS "${bus_service}")
    message(FATAL_ERROR "the installed tree has no ${bus_service}:\n${output}")
endif()
file(READ "${bus_service}" text)
foreach(expected "[D-BUS Service]\n" "\nName=com.quillomark.QMZELK\n"
                 "\nExec=${PREFIX}/bin/qmzelkax\n")
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${bus_service} lacks \"${expected}\":\n${text}")
    endif()
endforeach()
execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DFOLDERS=${PREFIX}/bin;${PREFIX}/lib"
            -P "${CMAKE_CURRENT_LIST_DIR}/CheckRunPaths.cmake"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed tree's run paths:\n${output}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "${unit}, ${bus_service}: ok")
