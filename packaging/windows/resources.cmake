# The Windows resources every exe carries: the icon, drawn from the same SVG
# as the Linux icons, and the version information Explorer shows.
#   hexvane_windows_resources(TARGET FILE_NAME DESCRIPTION)
function(hexvane_windows_resources target file_name description)
    set(dir ${CMAKE_BINARY_DIR}/winres)
    set(HEXVANE_ICO ${dir}/hexvane.ico)
    if(NOT TARGET hexvane_windows_icon)
        find_program(RSVG_CONVERT rsvg-convert REQUIRED)
        find_program(ICOTOOL icotool REQUIRED)
        set(svg ${PROJECT_SOURCE_DIR}/packaging/icons/hexvane.svg)
        set(bitmaps "")
        foreach(size 16 20 24 32 40 48 64)
            set(png ${dir}/hexvane-${size}.png)
            add_custom_command(OUTPUT ${png}
                COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${svg}
                DEPENDS ${svg} VERBATIM)
            list(APPEND bitmaps ${png})
        endforeach()
        add_custom_command(OUTPUT ${dir}/hexvane-256.png
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND ${RSVG_CONVERT} -w 256 -h 256 -o ${dir}/hexvane-256.png ${svg}
            DEPENDS ${svg} VERBATIM)
        # The large size kept as PNG, the small ones as bitmaps, as Explorer reads them.
        add_custom_command(OUTPUT ${HEXVANE_ICO}
            COMMAND ${ICOTOOL} -c -o ${HEXVANE_ICO} ${bitmaps} -r ${dir}/hexvane-256.png
            DEPENDS ${bitmaps} ${dir}/hexvane-256.png VERBATIM)
        # One icon for every exe, whichever folder it is built in.
        add_custom_target(hexvane_windows_icon DEPENDS ${HEXVANE_ICO})
    endif()
    set(HEXVANE_RC_FILE_NAME ${file_name})
    set(HEXVANE_RC_DESCRIPTION ${description})
    get_filename_component(HEXVANE_RC_INTERNAL_NAME ${file_name} NAME_WE)
    set(HEXVANE_MANIFEST ${dir}/hexvane.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/hexvane.manifest.in
                   ${HEXVANE_MANIFEST} @ONLY)
    set(rc ${dir}/${file_name}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/hexvane.rc.in ${rc} @ONLY)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${HEXVANE_ICO};${HEXVANE_MANIFEST}")
    target_sources(${target} PRIVATE ${rc})
    add_dependencies(${target} hexvane_windows_icon)
endfunction()
