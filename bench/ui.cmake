# Hux's cost beside a minimal Qt Widgets tray app (run by bench/ui/bench_ui.py).
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(bench_ui_minimal_tray ${CMAKE_CURRENT_LIST_DIR}/ui/MinimalTrayApp.cpp)
target_link_libraries(bench_ui_minimal_tray PRIVATE Qt6::Widgets)
