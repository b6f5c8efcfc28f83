# Runs one benchmark in its quick mode (CORVANE_BENCH_QUICK set by its test): it must end well,
# report no benchmark that stopped with an error, and print each of its figures.
#   cmake -DBENCH=<program> -DEXPECTED=<pattern>;<pattern>... -P run_quick.cmake
set(ENV{CORVANE_BENCH_QUICK} 1)
execute_process(COMMAND ${BENCH} RESULT_VARIABLE status OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${BENCH} ended with ${status}")
endif()
if(output MATCHES "ERROR OCCURRED")
    message(FATAL_ERROR "a benchmark of ${BENCH} stopped with an error")
endif()
foreach(pattern IN LISTS EXPECTED)
    if(NOT output MATCHES "${pattern}")
        message(FATAL_ERROR "${BENCH} did not print a line matching \"${pattern}\"")
    endif()
endforeach()
