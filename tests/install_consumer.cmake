# Installs the build into a scratch prefix and builds a small project against it.
file(REMOVE_RECURSE ${WORK_DIR})
set(ENV{VORN_PORT_DIR} ${WORK_DIR})
foreach(step
        "${CMAKE_COMMAND};--install;${BUILD_DIR};--prefix;${WORK_DIR}/prefix"
        "${CMAKE_COMMAND};-S;${SOURCE_DIR};-B;${WORK_DIR}/build;-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix;-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
        "${CMAKE_COMMAND};--build;${WORK_DIR}/build"
        "${WORK_DIR}/build/consumer")
    execute_process(COMMAND ${step} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "step failed: ${step}\n${out}\n${err}")
    endif()
endforeach()
foreach(program vorn-demo vorn-sim)
    if(NOT EXISTS ${WORK_DIR}/prefix/bin/${program})
        message(FATAL_ERROR "${program} was not installed into bin/")
    endif()
endforeach()
message(STATUS "${out}")
