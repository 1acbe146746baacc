# Helpers that keep each module's CMakeLists.txt to a few lines.

# vx_add_subdirectories(pattern...): add every matching folder that has a CMakeLists.txt.
function(vx_add_subdirectories)
    foreach(pattern IN LISTS ARGN)
        file(GLOB candidates LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/${pattern})
        list(SORT candidates)
        foreach(dir IN LISTS candidates)
            if(IS_DIRECTORY ${dir} AND EXISTS ${dir}/CMakeLists.txt)
                add_subdirectory(${dir})
            endif()
        endforeach()
    endforeach()
endfunction()

# vx_module(NAME [RECURSE] DEPS dep...): a static library of every .cpp in the current folder
# (and its sub-folders with RECURSE, for a module grouped by concern).
# `src/` is the include root. DEPS are linked PUBLIC so that dependencies state themselves.
function(vx_module name)
    cmake_parse_arguments(M "RECURSE" "" "DEPS;PRIVATE_DEPS" ${ARGN})
    set(glob GLOB)
    if(M_RECURSE)
        set(glob GLOB_RECURSE)
    endif()
    file(${glob} sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    file(${glob} headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(sources)
        add_library(${name} STATIC ${sources} ${headers})
        target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    else()
        add_library(${name} INTERFACE ${headers})
        target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
        target_link_libraries(${name} INTERFACE ${M_DEPS})
    endif()
endfunction()

# vx_test_suite(NAME [SUBFOLDERS] [LAB_ONLY filter] DEPS dep...): one GoogleTest program of every
# .cpp in the current folder (SUBFOLDERS: and in its sub-folders, one level down, for a suite
# whose tests are filed by the parts of the code they test).
# Tests find their fixtures through VX_TEST_DATA and the project through VX_SOURCE_DIR.
# LAB_ONLY: a gtest filter of the cases that run only inside a lab another case of the suite
# sets up (a namespace, a private daemon); ctest does not list them, so that it never reports
# them as skipped, and the case that runs them names them in its output.
# SERIAL: a gtest filter of the cases that measure time on the wire and so run with no other test
# beside them (ctest's RUN_SERIAL).
function(vx_test_suite name)
    cmake_parse_arguments(T "SUBFOLDERS" "LAB_ONLY;SERIAL" "DEPS" ${ARGN})
    set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(T_SUBFOLDERS)
        list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/*/*.cpp)
    endif()
    file(GLOB sources CONFIGURE_DEPENDS ${patterns})
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${T_DEPS} vx_testsupport GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name} PRIVATE
        VX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        VX_BINARY_DIR="${PROJECT_BINARY_DIR}"
        VX_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data")
    set(excluded ${T_LAB_ONLY} ${T_SERIAL})
    set(filter "*")
    if(excluded)
        list(JOIN excluded ":" excluded)
        set(filter "-${excluded}")
    endif()
    # Test names without the printed parameter values: those can hold addresses, and the names
    # must stay the same from build to build.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${filter}"
        PROPERTIES TIMEOUT 300)
    if(T_SERIAL)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
            TEST_FILTER "${T_SERIAL}" PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
    endif()
endfunction()
