add_executable(bench_accesslog ${CMAKE_CURRENT_LIST_DIR}/AccessLogBench.cpp)
target_link_libraries(bench_accesslog PRIVATE tamber_core benchmark::benchmark)
find_package(nlohmann_json REQUIRED)
# The peak memory of one collection pass, in a process of its own (run by bench/daemon/bench_daemon.py).
add_executable(bench_accesslog_peak ${CMAKE_CURRENT_LIST_DIR}/AccessLogPeak.cpp)
target_link_libraries(bench_accesslog_peak PRIVATE tamber_core ravaviza_testsupport nlohmann_json::nlohmann_json)
