# SPDX-License-Identifier: MIT
# Installs the hub's service and configuration where this install's prefix
# puts them, as the install runs (cpack's /usr included): under /usr the
# unit goes to /lib/systemd/system and the file to /etc, as Debian 12 has
# them; under another prefix both stay under it. The unit names the hub and
# its file where they land.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
    set(unit_dir /lib/systemd/system)
    set(config_dir /etc/vorn)
else()
    set(unit_dir "${prefix}/lib/systemd/system")
    set(config_dir "${prefix}/etc/vorn")
endif()
set(VORN_HUB_PROGRAM "${prefix}/${VORN_BINDIR}/vorn-hub")
set(VORN_HUB_CONFIG "${config_dir}/hub.toml")
configure_file("${VORN_HUB_SOURCE}/vorn-hub.service.in" "${VORN_HUB_STAGE}/vorn-hub.service" @ONLY)
file(INSTALL "${VORN_HUB_STAGE}/vorn-hub.service" DESTINATION "${unit_dir}")
file(INSTALL "${VORN_HUB_SOURCE}/hub.toml" DESTINATION "${config_dir}")
