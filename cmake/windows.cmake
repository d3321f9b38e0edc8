enable_language(RC)

set(BWL_CXX_FLAGS -Wall -Wextra -fno-exceptions -fno-rtti
    # Small code: nothing unwinds without exceptions, so no unwind tables;
    # every function and variable in a section of its own for the linker to
    # drop; no compiler version string in every object.
    -Os -fno-asynchronous-unwind-tables -fno-unwind-tables
    -ffunction-sections -fdata-sections -fno-ident)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    # Code for the 486: the compiler would use the Pentium Pro's instructions,
    # which the processors that Windows 95 ran on lack.
    list(APPEND BWL_CXX_FLAGS -march=i486 -mtune=generic)
endif()
# The test programs link the runtime in: nothing but system DLLs beside them.
set(BWL_STATIC_LINK -static -static-libgcc -static-libstdc++)

add_library(bwl_core STATIC ${BWL_PURE_SOURCES} ${BWL_SESSION_SOURCES} ${BWL_SHELL_SOURCES})
target_compile_options(bwl_core PRIVATE ${BWL_CXX_FLAGS})
target_compile_definitions(bwl_core PUBLIC WIN32_LEAN_AND_MEAN)
target_include_directories(bwl_core PUBLIC
    ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/res ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(bwl_core PUBLIC wsock32 winmm shell32 gdi32 user32 kernel32)

# The resources once, for the program and for every test program.
add_library(bwl_resources OBJECT res/brightwaveline.rc)
target_include_directories(bwl_resources PRIVATE ${CMAKE_SOURCE_DIR}/res ${CMAKE_BINARY_DIR}/generated)
# The script names its sound, logo and icon files: a change to one rebuilds it.
set(BWL_RESOURCE_FILES welcome.wav mail.wav goodbye.wav im.wav buddy_in.wav buddy_out.wav
    modem.wav logo.bmp app.ico)
list(TRANSFORM BWL_RESOURCE_FILES PREPEND ${CMAKE_SOURCE_DIR}/res/)
set_source_files_properties(res/brightwaveline.rc PROPERTIES
    OBJECT_DEPENDS "${BWL_RESOURCE_FILES};${CMAKE_SOURCE_DIR}/res/resource.h;${CMAKE_BINARY_DIR}/generated/settings.h")

# The shipped program has no C runtime at all: its own entry (startup.cpp) and
# the few memory and string routines that it calls (string_routines.cpp), so
# that it imports system DLLs only. libgcc is a static library: stack probes
# and 64-bit division, if the code needs them.
add_executable(Brightwaveline WIN32 src/shell/winmain.cpp src/shell/startup.cpp
    src/shell/string_routines.cpp $<TARGET_OBJECTS:bwl_resources>)
target_compile_options(Brightwaveline PRIVATE ${BWL_CXX_FLAGS})
set_source_files_properties(src/shell/string_routines.cpp PROPERTIES
    COMPILE_OPTIONS "-ffreestanding;-fno-tree-loop-distribute-patterns")
target_link_libraries(Brightwaveline PRIVATE bwl_core gcc)
# Stripped: the shipped file carries no symbols; sections nothing uses are dropped.
target_link_options(Brightwaveline PRIVATE -nostdlib -s -Wl,--gc-sections)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    # Mark the program as one that Windows 95 and NT 4.0 will load.
    target_link_options(Brightwaveline PRIVATE
        -Wl,--major-subsystem-version,4 -Wl,--minor-subsystem-version,0
        -Wl,--major-os-version,4 -Wl,--minor-os-version,0)
endif()
set_target_properties(Brightwaveline PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(BWL_TESTS)
    enable_testing()
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

    # Every tests/win/test_NAME.cpp is one test program, run under Wine by ctest,
    # with the program's resources linked in. 32-bit programs may run under an
    # emulator, several times slower (the log test of 100,000 lines: 6 minutes).
    set(BWL_WIN_TEST_TIMEOUT 300)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
        set(BWL_WIN_TEST_TIMEOUT 1200)
    endif()
    file(GLOB BWL_WIN_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win/test_*.cpp)
    file(GLOB BWL_WIN_TEST_HELPERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win/support_*.cpp)
    foreach(_src ${BWL_WIN_TESTS})
        get_filename_component(_name ${_src} NAME_WE)
        add_executable(${_name} ${_src} ${BWL_WIN_TEST_HELPERS} $<TARGET_OBJECTS:bwl_resources>)
        target_compile_options(${_name} PRIVATE -Wall -Wextra)
        target_include_directories(${_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/win)
        target_link_libraries(${_name} PRIVATE bwl_core gtest_main)
        target_link_options(${_name} PRIVATE ${BWL_STATIC_LINK})
        add_test(NAME win.${_name} COMMAND ${_name})
        set_tests_properties(win.${_name} PROPERTIES TIMEOUT ${BWL_WIN_TEST_TIMEOUT})
    endforeach()
    # Tests of the desktop's windows check activation and focus, which another
    # test program's windows on the same display could take: one at a time.
    foreach(_name test_windows test_conversation test_presentation test_batches test_keywords
                  test_port5190_signon_form)
        if(TARGET ${_name})
            set_property(TEST win.${_name} APPEND PROPERTY RESOURCE_LOCK desktop)
        endif()
    endforeach()
    # Tests that sign on to the fixed port 5190 must hold it alone.
    file(GLOB BWL_PORT_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win/test_port5190_*.cpp)
    foreach(_src ${BWL_PORT_TESTS})
        get_filename_component(_name ${_src} NAME_WE)
        set_property(TEST win.${_name} APPEND PROPERTY RESOURCE_LOCK port5190)
    endforeach()
endif()

# Benchmarks: programs that print figures, run by hand (see README).
file(GLOB BWL_BENCHES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/bench_*.cpp)
foreach(_src ${BWL_BENCHES})
    get_filename_component(_name ${_src} NAME_WE)
    # With the program's resources: the bursts play its sounds.
    add_executable(${_name} ${_src} $<TARGET_OBJECTS:bwl_resources>)
    target_compile_options(${_name} PRIVATE -Wall -Wextra -O2)
    target_link_libraries(${_name} PRIVATE bwl_core)
    target_link_options(${_name} PRIVATE ${BWL_STATIC_LINK})
endforeach()
