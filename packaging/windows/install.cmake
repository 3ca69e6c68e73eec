# The Windows program's folder: hexvane.exe and everything it needs beside
# it, so the folder runs as it is on a machine without Qt (the zip, and the
# installer's files). Debian's host Qt has no windeployqt, so what it would
# copy is named here: the Qt libraries, the platform plugins (the windows
# one, and offscreen for running with no display), the style, the SQLite
# driver, the compiler's runtime, the window's font.
set(dest ${CMAKE_INSTALL_BINDIR})

install(FILES $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>
        DESTINATION ${dest})
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>
              $<TARGET_FILE:Qt6::QOffscreenIntegrationPlugin>
        DESTINATION ${dest}/platforms)
install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION ${dest}/styles)
# The ledger's: Qt SQL and its SQLite driver (found again: imported targets
# belong to the folder that found them).
find_package(Qt6 QUIET COMPONENTS Sql)
if(TARGET Qt6::Sql)
    install(FILES $<TARGET_FILE:Qt6::Sql> DESTINATION ${dest})
    install(FILES $<TARGET_FILE:Qt6::QSQLiteDriverPlugin> DESTINATION ${dest}/sqldrivers)
endif()

# PostgreSQL's client library and Qt's driver over it, built by
# scripts/windows/build-libpq.sh, for a ledger on a server.
set(HEXVANE_LIBPQ_DIR "" CACHE PATH "The build of scripts/windows/build-libpq.sh (libpq, qsqlpsql)")
if(HEXVANE_LIBPQ_DIR)
    install(FILES ${HEXVANE_LIBPQ_DIR}/bin/libpq.dll ${HEXVANE_LIBPQ_DIR}/COPYRIGHT-PostgreSQL.txt
            DESTINATION ${dest})
    install(FILES ${HEXVANE_LIBPQ_DIR}/plugins/sqldrivers/qsqlpsql.dll DESTINATION ${dest}/sqldrivers)
endif()

# The -posix runtime: C++ library, unwinder, threads.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
    endif()
    install(FILES ${path} DESTINATION ${dest})
endforeach()

# Liberation Sans Narrow (Debian: fonts-liberation), with its licence: the
# program adds it at start (see app/windowsstartup.h).
set(HEXVANE_FONT_DIR /usr/share/fonts/truetype/liberation CACHE PATH
    "Where LiberationSansNarrow-*.ttf are, for the Windows program")
file(GLOB narrow_fonts ${HEXVANE_FONT_DIR}/LiberationSansNarrow-*.ttf)
if(NOT narrow_fonts)
    message(FATAL_ERROR "No LiberationSansNarrow-*.ttf in ${HEXVANE_FONT_DIR} "
                        "(Debian: apt install fonts-liberation)")
endif()
install(FILES ${narrow_fonts} DESTINATION ${dest}/fonts)
if(EXISTS /usr/share/doc/fonts-liberation/copyright)
    install(FILES /usr/share/doc/fonts-liberation/copyright DESTINATION ${dest}/fonts
            RENAME LICENSE-Liberation.txt)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${dest} RENAME LICENSE.txt)

# The licences of what ships beside it, from Debian's own copies: Qt's (the
# LGPL 3 and the GPL 3 it adds its permissions to, and the copyright file of
# the qt6-base source the libraries are built from), the GCC runtime's and
# winpthreads'. A short README says which covers which file.
set(HEXVANE_LICENCE_FILES
    /usr/share/common-licenses/LGPL-3 LICENSE-Qt-LGPL-3.txt
    /usr/share/common-licenses/GPL-3 LICENSE-Qt-GPL-3.txt
    /usr/share/doc/qt6-base-dev/copyright COPYRIGHT-Qt.txt
    /usr/share/doc/gcc-mingw-w64-base/copyright COPYRIGHT-GCC-runtime.txt
    /usr/share/doc/mingw-w64-common/copyright COPYRIGHT-winpthreads.txt)
while(HEXVANE_LICENCE_FILES)
    list(POP_FRONT HEXVANE_LICENCE_FILES from to)
    if(NOT EXISTS ${from})
        message(FATAL_ERROR "${from} is missing: the Windows program ships it as ${to}")
    endif()
    install(FILES ${from} DESTINATION ${dest} RENAME ${to})
endwhile()
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION ${dest})
