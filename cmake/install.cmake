# Install rules and the Debian package built from them with CPack.
#
# `cmake --install` puts the program, its man page, the example configuration,
# the configuration itself and the systemd unit in place; `cpack -G DEB` packs
# the same files. Every path follows the install prefix, the unit's included,
# so configure with -DCMAKE_INSTALL_PREFIX=/usr for a Debian system (as
# tools/package does): then the configuration lives in /etc/tolva and the unit
# in /lib/systemd/system.

include(GNUInstallDirs)

set(tolva_packaging ${PROJECT_SOURCE_DIR}/packaging)
set(tolva_install_out ${PROJECT_BINARY_DIR}/packaging)
set(tolva_config_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tolva)
set(tolva_config ${tolva_config_dir}/tolva.ini)
# systemd looks for system units in /lib/systemd/system and, for local
# installs, /usr/local/lib/systemd/system.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(tolva_unit_default /lib/systemd/system)
else()
  set(tolva_unit_default ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(TOLVA_SYSTEMD_UNIT_DIR ${tolva_unit_default}
    CACHE PATH "Where the systemd unit tolva.service is installed")

# The unit in the source tree names the paths of a /usr install, so that it can
# be checked by itself; other prefixes get their own paths.
function(tolva_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

file(READ ${tolva_packaging}/tolva.service tolva_unit)
string(REPLACE "/usr/bin/tolva " "${CMAKE_INSTALL_FULL_BINDIR}/tolva " tolva_unit "${tolva_unit}")
string(REPLACE "/usr/bin/tolva-check " "${CMAKE_INSTALL_FULL_BINDIR}/tolva-check " tolva_unit
               "${tolva_unit}")
string(REPLACE ":/etc/tolva/tolva.ini" ":${tolva_config}" tolva_unit "${tolva_unit}")
tolva_write_if_changed(${tolva_install_out}/tolva.service "${tolva_unit}")
tolva_write_if_changed(${tolva_install_out}/conffiles "${tolva_config}\n")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                                                             ${tolva_packaging}/tolva.service)

# Man pages and the changelog ship compressed; -n keeps the name and time out of
# the gzip header, so that the same sources give the same package.
find_program(TOLVA_GZIP gzip REQUIRED)
set(tolva_compressed)
foreach(doc tolva.1 tolva-check.1 changelog)
  add_custom_command(
    OUTPUT ${tolva_install_out}/${doc}.gz
    COMMAND ${TOLVA_GZIP} -9 -n -c ${tolva_packaging}/${doc} > ${tolva_install_out}/${doc}.gz
    DEPENDS ${tolva_packaging}/${doc}
    VERBATIM)
  list(APPEND tolva_compressed ${tolva_install_out}/${doc}.gz)
endforeach()
add_custom_target(tolva_docs ALL DEPENDS ${tolva_compressed})

install(TARGETS tolva tolva_check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${tolva_install_out}/tolva.1.gz ${tolva_install_out}/tolva-check.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES tolva.ini.example ${tolva_packaging}/copyright ${tolva_install_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${tolva_install_out}/tolva.service DESTINATION ${TOLVA_SYSTEMD_UNIT_DIR})
install(FILES ${tolva_packaging}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME tolva)

# The configuration holds the API token: root-only. Installing again must not
# overwrite the one the user filled in, so it is put in place only when absent
# (a package build always starts from an empty tree). The one put in place
# holds no token, so that a service started before it is filled in fails its
# check rather than logging in with a placeholder.
install(DIRECTORY DESTINATION ${tolva_config_dir})
install(CODE "
  set(conf \"\$ENV{DESTDIR}${tolva_config}\")
  if(EXISTS \"\${conf}\")
    message(STATUS \"Kept: \${conf}\")
  else()
    # file(INSTALL) puts DESTDIR in front by itself.
    file(INSTALL \"${tolva_packaging}/tolva.ini\" DESTINATION \"${tolva_config_dir}\"
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tolva developers <${BannerEmail}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dynamic DNS client for DNSPod-hosted domains")
# The configuration file's rule tests for an installed file under DESTDIR, so the
# package must be staged that way too.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${BannerWebsite})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack asks dpkg for the architecture, which names the build machine's; a
# cross build packs for its target (tools/package --arch also points
# dpkg-shlibdeps at the target's libraries).
if(CMAKE_CROSSCOMPILING AND TOLVA_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TOLVA_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tolva keeps the A records of domains hosted at DNSPod pointed at the
machine's public IP address. Every 30 seconds it asks an address-echo web
service for the public address and, when it changed, re-points each
configured record through the DNSPod API.
.
The package runs it as a locked-down systemd service, tolva.service, that
reads ${tolva_config}. tolva-check says what tolva would do with
a configuration, and why it would stay quiet.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${tolva_install_out}/conffiles ${tolva_packaging}/postinst ${tolva_packaging}/prerm
    ${tolva_packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
