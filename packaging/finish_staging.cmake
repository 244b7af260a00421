# Run by CPack on its staging folder, after the install rules and their stripping and
# before it makes the package, for what Debian asks and the install rules do not do: the
# manual pages compressed with gzip -9n (`man` reads either), and no compiler notes
# (.comment) in the programs and libraries, as Debian's own stripping leaves them.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE pages "${root}/usr/share/man/*")
if(NOT pages)
  message(FATAL_ERROR "finish_staging: no manual pages in ${root}")
endif()
foreach(page IN LISTS pages)
  if(NOT page MATCHES "\\.gz$")
    execute_process(COMMAND gzip -9n ${page} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "finish_staging: gzip failed on ${page}")
    endif()
  endif()
endforeach()

file(GLOB_RECURSE binaries "${root}/usr/bin/*" "${root}/usr/lib/*.so")
foreach(binary IN LISTS binaries)
  if(NOT IS_SYMLINK ${binary})
    execute_process(COMMAND objcopy --remove-section=.comment --remove-section=.note ${binary}
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "finish_staging: objcopy failed on ${binary}")
    endif()
  endif()
endforeach()
