# The program's Windows resources: its icon, drawn from the same SVG as the
# Linux icons, and the version information Explorer shows.
function(hexvane_windows_resources target)
    find_program(RSVG_CONVERT rsvg-convert REQUIRED)
    find_program(ICOTOOL icotool REQUIRED)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/winres)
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
    add_custom_command(OUTPUT ${dir}/hexvane.ico
        COMMAND ${ICOTOOL} -c -o ${dir}/hexvane.ico ${bitmaps} -r ${dir}/hexvane-256.png
        DEPENDS ${bitmaps} ${dir}/hexvane-256.png VERBATIM)
    set(HEXVANE_ICO ${dir}/hexvane.ico)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/hexvane.rc.in ${dir}/hexvane.rc @ONLY)
    set_source_files_properties(${dir}/hexvane.rc PROPERTIES OBJECT_DEPENDS ${dir}/hexvane.ico)
    target_sources(${target} PRIVATE ${dir}/hexvane.rc)
    set(HEXVANE_WINDOWS_ICON ${dir}/hexvane.ico PARENT_SCOPE)
endfunction()
