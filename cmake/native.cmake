# Native build of the wire code: unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and (with clang) the fuzz targets.
set(BWL_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

add_library(bwl_pure STATIC ${BWL_PURE_SOURCES})
target_compile_options(bwl_pure PRIVATE -Wall -Wextra -fno-exceptions -fno-rtti ${BWL_SANITIZE} -g)
target_include_directories(bwl_pure PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_options(bwl_pure PUBLIC ${BWL_SANITIZE})

if(BWL_TESTS)
    enable_testing()
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
    target_compile_options(gtest PRIVATE ${BWL_SANITIZE})
    target_compile_options(gtest_main PRIVATE ${BWL_SANITIZE})

    file(GLOB BWL_NATIVE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/native/test_*.cpp)
    foreach(_src ${BWL_NATIVE_TESTS})
        get_filename_component(_name ${_src} NAME_WE)
        add_executable(native_${_name} ${_src})
        target_compile_options(native_${_name} PRIVATE -Wall -Wextra ${BWL_SANITIZE} -g)
        target_link_libraries(native_${_name} PRIVATE bwl_pure gtest_main)
        add_test(NAME native.${_name} COMMAND native_${_name})
    endforeach()
    # Its routines are plain loops, which the optimiser would otherwise turn
    # into calls to the C library's own.
    target_compile_options(native_test_string_routines PRIVATE -fno-builtin)

    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        file(GLOB BWL_FUZZERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/fuzz_*.cpp)
        foreach(_src ${BWL_FUZZERS})
            get_filename_component(_name ${_src} NAME_WE)
            add_executable(${_name} ${_src} ${BWL_PURE_SOURCES})
            target_include_directories(${_name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
            target_compile_options(${_name} PRIVATE -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
            target_link_options(${_name} PRIVATE -fsanitize=fuzzer,address,undefined)
            # A bounded run over the committed seeds and fresh inputs.
            add_test(NAME fuzz.${_name}
                     COMMAND ${_name} -runs=200000 -seed=1 ${CMAKE_BINARY_DIR}/fuzz-work/${_name} ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/${_name})
            file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-work/${_name})
        endforeach()
    endif()
endif()
