# The peak and settled memory of storing 10,000 and 100,000 policies, each in a process of its own.
add_executable(bench_policy_peak ${CMAKE_CURRENT_LIST_DIR}/PolicyPeak.cpp)
target_link_libraries(bench_policy_peak PRIVATE hollin_core ravaviza_testsupport nlohmann_json::nlohmann_json)
