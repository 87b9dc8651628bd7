# Makes the Debian package of an existing build in OUT, leaving exactly one tolvane_*.deb there.
#   cmake -DBUILD=<build folder> -DOUT=<package folder> -P make_package.cmake
file(GLOB old "${OUT}/tolvane_*.deb")
if(old)
  file(REMOVE ${old})
endif()
execute_process(COMMAND cpack -G DEB --config "${BUILD}/CPackConfig.cmake" -B "${OUT}"
                WORKING_DIRECTORY "${BUILD}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cpack failed with ${status}")
endif()
