# What `cmake --install` puts into the prefix: the library with its soname,
# the C header, a pkg-config file, a CMake package (find_package(alertmail)
# gives the imported target alertmail::alertmail), the program, its TLS
# module and its manual, the queue's systemd units and cron line.
#
# The library needs the host's policy library libkaldra.so, which it finds in
# its own folder (RUNPATH $ORIGIN) or on the loader's path. The stand-in built
# here goes there only with ALERTMAIL_INSTALL_POLICY_STANDIN, or on its own
# with `cmake --install BUILD --component policy_standin`: installed by
# default, it would sit on the loader's path of every process, where a host
# could take it for the agent's own.
include(CMakePackageConfigHelpers)

install(TARGETS alertmail EXPORT alertmailTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(ALERTMAIL_INSTALL_POLICY_STANDIN)
  set(ALERTMAIL_STANDIN_INSTALL "")
else()
  set(ALERTMAIL_STANDIN_INSTALL EXCLUDE_FROM_ALL)
endif()
install(TARGETS kaldra LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  COMPONENT policy_standin ${ALERTMAIL_STANDIN_INSTALL})
install(FILES include/alertmail/extension.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/alertmail)

set(ALERTMAIL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/alertmail)
install(EXPORT alertmailTargets NAMESPACE alertmail:: DESTINATION ${ALERTMAIL_CMAKE_DIR})
configure_package_config_file(cmake/alertmailConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/alertmailConfig.cmake INSTALL_DESTINATION ${ALERTMAIL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/alertmailConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/alertmailConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/alertmailConfigVersion.cmake DESTINATION ${ALERTMAIL_CMAKE_DIR})

# pkg-config: paths relative to the file, so the installed tree can move.
file(RELATIVE_PATH ALERTMAIL_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(cmake/alertmail.pc.in ${CMAKE_CURRENT_BINARY_DIR}/alertmail.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/alertmail.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS alertmail-send RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program's TLS module, in its private folder (LIBDIR/alertmail), where
# the program looks for it from its own folder when a connection needs TLS.
install(TARGETS alertmail-send-tls LIBRARY DESTINATION ${ALERTMAIL_MODULE_DIR})
install(FILES tools/alertmail-send/alertmail-send.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The queue's flush every minute: a systemd service and timer, and a cron
# line for systems without systemd. They name the program where this install
# puts it, so they are written at install time (cmake --install --prefix
# may differ from the configured prefix).
set(ALERTMAIL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Where the systemd units go (relative: under the prefix)")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(ALERTMAIL_FLUSH_PROGRAM_TEMPLATE "${CMAKE_INSTALL_BINDIR}/alertmail-send")
else()
  set(ALERTMAIL_FLUSH_PROGRAM_TEMPLATE "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/alertmail-send")
endif()
set(ALERTMAIL_FLUSH_STAGE ${CMAKE_CURRENT_BINARY_DIR}/flush-units)
install(CODE "
  set(ALERTMAIL_FLUSH_PROGRAM \"${ALERTMAIL_FLUSH_PROGRAM_TEMPLATE}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/tools/alertmail-send/system/alertmail-flush.service.in\"
                 \"${ALERTMAIL_FLUSH_STAGE}/alertmail-flush.service\" @ONLY)
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/tools/alertmail-send/system/alertmail-send.cron.in\"
                 \"${ALERTMAIL_FLUSH_STAGE}/alertmail-send\" @ONLY)")
install(FILES ${ALERTMAIL_FLUSH_STAGE}/alertmail-flush.service tools/alertmail-send/system/alertmail-flush.timer
  DESTINATION ${ALERTMAIL_SYSTEMD_UNIT_DIR})

# The cron line goes to SYSCONFDIR/cron.d. A relative SYSCONFDIR is resolved
# against the prefix the install is made with, as GNUInstallDirs resolves it
# against the configured one: for the prefix /usr (and /) that is /etc, where
# cron reads it, for /opt/NAME /etc/opt/NAME, else PREFIX/etc (cron reads
# only /etc/cron.d: the README says to copy it there).
if(IS_ABSOLUTE "${CMAKE_INSTALL_SYSCONFDIR}")
  set(ALERTMAIL_CRON_DIR_CODE "set(cron_dir \"${CMAKE_INSTALL_SYSCONFDIR}/cron.d\")")
else()
  set(ALERTMAIL_CRON_DIR_CODE "
    if(CMAKE_INSTALL_PREFIX MATCHES \"^/(usr/?)?$\")
      set(cron_dir \"/${CMAKE_INSTALL_SYSCONFDIR}/cron.d\")
    elseif(CMAKE_INSTALL_PREFIX MATCHES \"^/opt/\")
      set(cron_dir \"/${CMAKE_INSTALL_SYSCONFDIR}\${CMAKE_INSTALL_PREFIX}/cron.d\")
    else()
      set(cron_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/cron.d\")
    endif()")
endif()
install(CODE "${ALERTMAIL_CRON_DIR_CODE}
  file(INSTALL DESTINATION \"\${cron_dir}\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${ALERTMAIL_FLUSH_STAGE}/alertmail-send\")")
