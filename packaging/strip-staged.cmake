# CPack runs this on the staged files before it builds the package: the
# programs are stripped as Debian's own packages are (dh_strip), without the
# compiler's .comment and .note sections that a plain strip leaves.
file(GLOB programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*")
foreach(program IN LISTS programs)
    execute_process(
        COMMAND ${CPACK_HEXVANE_STRIP} --remove-section=.comment --remove-section=.note ${program}
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "strip failed on ${program}")
    endif()
endforeach()
