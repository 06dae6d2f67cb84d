# SPDX-License-Identifier: MIT
# cpack: on Linux the .deb packages as Debian splits them (the programs; the
# development files; the shared library when it is built shared), on Windows
# one .zip of everything. The programs are stripped and no package of debug
# information is made: the build tree keeps it (RelWithDebInfo).
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VENDOR "VORN")
set(CPACK_PACKAGE_CONTACT "VORN developers <developers@vorn.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(WIN32)
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME windows-x86_64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
    # Each package's first line of description is its summary: no common one before it.
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL tools dev clib python)
    if(VORN_HUB_BUILT)
        list(APPEND CPACK_COMPONENTS_ALL hub)
    endif()
    if(BUILD_SHARED_LIBS)
        list(APPEND CPACK_COMPONENTS_ALL lib)
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # Our own library, for the programs' dependencies in a shared build.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/link ${PROJECT_BINARY_DIR}/capi)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vorn.invalid/")

    set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VORN_TOOLS_PACKAGE})
    set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_TOOLS_DESCRIPTION "programs for the VORN light controller
The VORN light controller sits on an RS-232 port, or behind a serial device
server on the network, and takes framed text commands.

This package holds vorn-demo, which switches the controller's light from a
key menu; vorn-cmd, which sends commands from scripts and finds and lists
serial ports; and vorn-sim, an emulator of the controller on a
pseudo-terminal or a TCP port, to try them without hardware.")

    set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${VORN_DEV_PACKAGE})
    set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_DEV_DESCRIPTION "link library for the VORN light controller (development files)
The VORN light controller sits on an RS-232 port, or behind a serial device
server on the network, and takes framed text commands.

This package holds the headers of the link library, which opens the port,
sends commands and assembles the answers, and everything to build against
it: the library for static linking, the CMake package vornlink (target
vorn::link) and the pkg-config file vornlink.")

    set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${VORN_LIB_PACKAGE})
    set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
    # The shlibs file, and ldconfig run by trigger, for a package with a
    # shared library in it: only the library's is.
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
    set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
    # CPack would call ldconfig from maintainer scripts; Debian runs it by
    # trigger instead, and these scripts of ours take the place of CPack's.
    set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/triggers
        ${PROJECT_SOURCE_DIR}/cmake/deb/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    set(CPACK_DEBIAN_LIB_DESCRIPTION "link library for the VORN light controller
The VORN light controller sits on an RS-232 port, or behind a serial device
server on the network, and takes framed text commands.

This package holds the shared link library, which opens the port (a COM
port, a device path, or a serial device server over raw TCP or RFC 2217),
sends commands and assembles the answers.")
    set(CPACK_DEBIAN_CLIB_PACKAGE_NAME ${VORN_CLIB_PACKAGE})
    set(CPACK_DEBIAN_CLIB_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_CLIB_PACKAGE_CONTROL_EXTRA ${CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA})
    set(CPACK_DEBIAN_CLIB_DESCRIPTION "C interface to the VORN light controller link
The VORN light controller sits on an RS-232 port, or behind a serial device
server on the network, and takes framed text commands.

This package holds libvorn, the controller link as a C interface (bytes in,
bytes out, nothing thrown), for C and any language with a C foreign-function
interface.")

    set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${VORN_PYTHON_PACKAGE})
    set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
    set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3, ${VORN_CLIB_PACKAGE} (= ${PROJECT_VERSION})")
    set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/python/postinst
        ${PROJECT_SOURCE_DIR}/cmake/deb/python/prerm)
    set(CPACK_DEBIAN_PYTHON_DESCRIPTION "Python package for the VORN light controller link
The VORN light controller sits on an RS-232 port, or behind a serial device
server on the network, and takes framed text commands.

This package holds the Python package vorn: Link and AsyncLink ask the
controller, list_ports and find look for it, and vorn.testing runs the
emulator for a bench's own tests. It is pure Python over libvorn.")

    set(CPACK_DEBIAN_HUB_PACKAGE_NAME ${VORN_HUB_PACKAGE})
    set(CPACK_DEBIAN_HUB_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_HUB_DESCRIPTION "one owner for each VORN light controller, shared by many programs
The VORN light controller sits on an RS-232 port, or behind a serial device
server on the network, and takes framed text commands.

This package holds vorn-hub, which owns each controller's port and serves
the commands of every program that asks, one at a time and each answer to
its asker: on a TCP port in the controller's own frames, and over HTTP and
JSON with metrics. It comes with a systemd service.")
    # Its user, its service and its conffile, by scripts of debhelper's kind.
    set(CPACK_DEBIAN_HUB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/deb/hub/postinst
        ${PROJECT_SOURCE_DIR}/cmake/deb/hub/prerm ${PROJECT_SOURCE_DIR}/cmake/deb/hub/postrm
        ${PROJECT_SOURCE_DIR}/cmake/deb/hub/conffiles)
    set(CPACK_DEBIAN_HUB_PACKAGE_DEPENDS "systemd | systemd-standalone-sysusers | systemd-sysusers")

    # The development files name the C interface's library too.
    set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${VORN_CLIB_PACKAGE} (= ${PROJECT_VERSION})")
    if(BUILD_SHARED_LIBS)
        # dpkg-shlibdeps leaves out a library that no installed package has
        # yet: our own is named here, beside what it finds.
        set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VORN_LIB_PACKAGE} (>= ${PROJECT_VERSION})")
        set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
            "${VORN_LIB_PACKAGE} (= ${PROJECT_VERSION}), ${VORN_CLIB_PACKAGE} (= ${PROJECT_VERSION})")
    endif()
endif()
include(CPack)
