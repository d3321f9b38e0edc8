# The Debian package of the service: `cpack` in build/service writes
# build/bwl-service_VERSION_amd64.deb. tools/package_test.sh builds, checks,
# installs, runs and removes it.
#
# One package holds both programs: bwl-load is small, needs no library that
# bwl-service does not, and is what an operator measures the installed
# service with; a package of its own would add a second version to keep in
# step and nothing to choose.
#
#   /usr/bin/bwl-service, /usr/bin/bwl-load
#   /etc/bwl-service/bwl-service.conf        every option of `serve`, a conffile
#   /lib/systemd/system/bwl-service.service  the unit, confined to its data directory
#   /usr/share/doc/bwl-service/              copyright, changelog
# The maintainer scripts make the system user bwl-service and its data
# directory /var/lib/bwl-service (0700), and take both away on purge.
if(BWL_SERVICE_CHECKS)
    return()
endif()

set(BWL_PACKAGE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(BWL_PACKAGE_MAINTAINER "Brightwaveline Online Service <bwl-service@example.net>" CACHE STRING
    "Maintainer field of the service's Debian package")

# The release of the desktop program and its service: the first three fields
# of the program's FILEVERSION.
file(STRINGS ${BWL_ROOT}/res/brightwaveline.rc _fileversion REGEX "^FILEVERSION ")
if(NOT _fileversion MATCHES "^FILEVERSION ([0-9]+),([0-9]+),([0-9]+),")
    message(FATAL_ERROR "no FILEVERSION in res/brightwaveline.rc")
endif()
set(BWL_RELEASE "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BWL_ROOT}/res/brightwaveline.rc)

# The programs face the network: built hardened as Debian builds its own
# (dpkg-buildflags), each library of theirs too: checked string and memory
# calls, stack canaries, and the relocations read-only before the program
# starts.
foreach(_dir ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/load)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target ${_targets})
        get_target_property(_type ${_target} TYPE)
        if(_type STREQUAL "EXECUTABLE" OR _type STREQUAL "STATIC_LIBRARY")
            # Without optimisation the checks do nothing and glibc warns.
            target_compile_definitions(${_target} PRIVATE
                $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
            target_compile_options(${_target} PRIVATE -fstack-protector-strong)
            target_link_options(${_target} PRIVATE -Wl,-z,relro,-z,now)
        endif()
    endforeach()
endforeach()

install(TARGETS bwl-service bwl-load RUNTIME DESTINATION bin)
install(FILES ${BWL_PACKAGE_DIR}/bwl-service.conf DESTINATION /etc/bwl-service)
install(FILES ${BWL_PACKAGE_DIR}/bwl-service.service DESTINATION /lib/systemd/system)

# Debian wants the changelog compressed without a time stamp, so that the same
# sources give the same package.
set(_doc ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_doc})
configure_file(${BWL_PACKAGE_DIR}/changelog ${_doc}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${_doc}/changelog OUTPUT_FILE ${_doc}/changelog.gz RESULT_VARIABLE _gzip)
if(NOT _gzip EQUAL 0)
    message(FATAL_ERROR "gzip failed on the package's changelog")
endif()
install(FILES ${BWL_PACKAGE_DIR}/copyright ${_doc}/changelog.gz DESTINATION share/doc/bwl-service)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bwl-service)
set(CPACK_PACKAGE_VERSION ${BWL_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${BWL_ROOT}/build)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Brightwaveline service: sign-on, instant messages, mail and web site")
set(CPACK_PACKAGE_DESCRIPTION
    "bwl-service is the service behind the Brightwaveline 5.0 desktop client. It\n"
    "holds the accounts, signs clients on over OSCAR (authorization on port\n"
    "5190, BOS on 5191), keeps buddy lists and presence, delivers instant\n"
    "messages, keeps messages for those who are away as mail, runs the\n"
    "WittyCompass bot and serves the web site behind the client's buttons.\n"
    "bwl-load, its load generator, measures a running service.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "${BWL_PACKAGE_MAINTAINER}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BWL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# The libraries' packages come from dpkg-shlibdeps; the maintainer scripts
# need adduser.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${BWL_PACKAGE_DIR}/conffiles ${BWL_PACKAGE_DIR}/postinst ${BWL_PACKAGE_DIR}/prerm ${BWL_PACKAGE_DIR}/postrm)
# Scripts 0755 and the rest 0644 in the control archive, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
