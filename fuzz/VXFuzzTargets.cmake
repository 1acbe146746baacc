# The table of fuzz targets, shared by the libFuzzer programs (fuzz/) and the mutation test of the
# normal suite (tests/fuzz).
include_guard(GLOBAL)
add_library(vx_fuzz_targets STATIC ${CMAKE_CURRENT_LIST_DIR}/VXFuzzTargets.cpp
                                   ${CMAKE_CURRENT_LIST_DIR}/VXFuzzTargets.h)
target_include_directories(vx_fuzz_targets PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vx_fuzz_targets PUBLIC vx_wire vx_protocol vx_link vx_compression vx_websocket
    vx_streaming vx_access vx_services vx_menumodel vx_base)
