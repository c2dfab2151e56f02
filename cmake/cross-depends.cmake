# Run by cpack for a package built for another machine: dpkg-shlibdeps
# works out its dependencies from the control files of that machine's
# library packages, which scripts/cross unpacked, as CPack cannot.
file(GLOB dirs LIST_DIRECTORIES true "${CPACK_CROSS_DEBS}/*")
set(args)
foreach(d ${dirs})
  if(IS_DIRECTORY ${d})
    list(APPEND args -S${d})
  endif()
endforeach()
set(work ${CPACK_CROSS_DEBS}/../shlibdeps)
file(MAKE_DIRECTORY ${work}/debian)
file(WRITE ${work}/debian/control "Source: framecap\n\nPackage: framecap\nArchitecture: any\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}
    DEB_HOST_MULTIARCH=${CPACK_CROSS_TRIPLET}
    dpkg-shlibdeps -O ${args} ${CPACK_CROSS_PROGRAMS}
  WORKING_DIRECTORY ${work}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(REGEX MATCH "shlibs:Depends=([^\n]*)" found "${out}")
if(NOT rc EQUAL 0 OR NOT found)
  message(FATAL_ERROR "dpkg-shlibdeps: ${err}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
