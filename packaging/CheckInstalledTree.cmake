# Installs the build into a fresh prefix and checks that the tree holds every program and library
# of the system, the client library's header, pkg-config file and CMake package, the service's
# unit (its Documentation= the installed README), the README's pages, the session bus's service
# file and the manager's help page; then runs the installed service, zelkcmd and a C program
# built against the installed header and library by hand, through pkg-config and through
# find_package (installed_tree_run.py).
# cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -DPYTHON=<python3> -DNINJA=<ninja>
#       -DPKG_CONFIG=<pkg-config> -DCC=<C compiler> [-DCLIENT_OPTIONS=<compiler options;...>]
#       -P CheckInstalledTree.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()

foreach(file bin/qmzelksrv bin/zelkcmd bin/tandemix-reg bin/zelk bin/zelkhelp.html bin/qmzelkax
             lib/libqmzelkapi.so lib/libqmzelkax.so include/qmzelkapi.h
             lib/pkgconfig/qmzelkapi.pc lib/cmake/qmzelkapi/qmzelkapiConfig.cmake
             lib/cmake/qmzelkapi/qmzelkapiConfigVersion.cmake share/doc/tandemix/README.md
             share/doc/tandemix/docs/ports.md share/doc/tandemix/docs/service.md)
    if(NOT EXISTS "${PREFIX}/${file}")
        message(FATAL_ERROR "the installed tree has no ${PREFIX}/${file}:\n${output}")
    endif()
endforeach()

set(unit "${PREFIX}/lib/systemd/system/qmzelksrv.service")
if(NOT EXISTS "${unit}")
    message(FATAL_ERROR "the installed tree has no ${unit}:\n${output}")
endif()
file(READ "${unit}" text)
foreach(expected "[Service]\n" "\nType=notify\n" "\nExecStart=${PREFIX}/bin/qmzelksrv\n"
                 "\nDocumentation=file:${PREFIX}/share/doc/tandemix/README.md\n"
                 "\nExecStopPost=-${PREFIX}/bin/qmzelksrv --remove-links\n"
                 "\nWantedBy=multi-user.target\n")
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "${unit} lacks \"${expected}\":\n${text}")
    endif()
endforeach()
if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${unit} has an unreplaced placeholder:\n${text}")
endif()
# The bus's service file that starts the scripting control.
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
execute_process(
    COMMAND "${PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/installed_tree_run.py" "${PREFIX}"
            "${CMAKE_COMMAND}" "${NINJA}" "${PKG_CONFIG}" "${CC}"
            "${CMAKE_CURRENT_LIST_DIR}/InstalledClient.c" ${CLIENT_OPTIONS}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the installed programs at work:\n${output}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "${unit}, ${bus_service}: ok")
