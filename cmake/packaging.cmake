# Installation layout and the Debian package.
#
#   cmake --install build --prefix P   P/bin/chainpeek, P/share/man/man1/chainpeek.1,
#                                      P/share/bash-completion/completions/chainpeek,
#                                      P/share/doc/chainpeek/README.md,
#                                      P/share/doc/chainpeek/chainpeek.schema.json
#   cmake --build build --target package
#                                      build/chainpeek_<version>-<release>_<arch>.deb
#
# The package holds the same files under /usr, except that the manual page
# is gzip-compressed and the documentation gains the Debian copyright file
# and changelog. So the install rules come in three components: the default
# one (binary, completion, README: everywhere), "man" (the plain page: plain
# installs only) and "deb" (excluded from plain installs, asked for by name
# when CPack stages the package).

include(GNUInstallDirs)

# Directories in the staged tree are 0755 whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Optimised builds carry no path of the machine that built them, so that the
# same commit built in another directory gives the same bytes.
# (Flags variables, not add_compile_options: they reach the targets defined
# before this file is included.)
foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
  string(APPEND CMAKE_CXX_FLAGS_${config}
    " -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=")
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/chainpeek
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/doc/chainpeek.schema.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/chainpeek.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT man)

# gzip -n: no name and no time stamp in the header, so the bytes depend on
# the content alone.
set(deb_staging ${CMAKE_BINARY_DIR}/deb)
set(deb_compressed)
foreach(pair "doc/chainpeek.1:chainpeek.1" "packaging/debian/changelog:changelog.Debian")
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(OUTPUT ${deb_staging}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${deb_staging}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${source} ${deb_staging}/${name}
    COMMAND gzip -9nf ${deb_staging}/${name}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND deb_compressed ${deb_staging}/${name}.gz)
endforeach()
add_custom_target(chainpeek_deb_files ALL DEPENDS ${deb_compressed})
install(FILES ${deb_staging}/chainpeek.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_staging}/changelog.Debian.gz ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

set(CHAINPEEK_DEB_MAINTAINER "chainpeek maintainers <maintainers@users.noreply.c-seed-1c59f8c7.example>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME chainpeek)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};chainpeek;Unspecified;/"
  "${CMAKE_BINARY_DIR};chainpeek;deb;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${CHAINPEEK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CHAINPEEK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from dpkg-shlibdeps on the staged binary, so it follows
# whatever libraries the binary is linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack would leave Depends out without a word if dpkg-shlibdeps is missing.
# HTTP fetching opens libcurl with dlopen, which dpkg-shlibdeps cannot see,
# so the library is recommended by hand.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4 | libcurl3-gnutls")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_checks.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "show and verify the certificate chain of a TLS server")
# Lines as the control file shows them (CPack indents them, and lintian wants
# them under 80 columns).
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "chainpeek connects to a TLS server, directly or through LDAP StartTLS, and"
  "prints every certificate that the server presents: validity with day counts,"
  "signature and key algorithms, key length, DNS names, subject, issuer, key"
  "usage, the CA flag and the certificate in PEM form."
  ""
  "It then verifies the chain for the host name against the system trust store"
  "or against a PEM bundle of private roots, and prints the trust anchor, or the"
  "error with hints: the names the certificate is valid for, and the issuer"
  "that a bundle would need. It helps to diagnose the certificates of web, mail"
  "and directory servers.")
include(CPack)

if(CHAINPEEK_TESTS)
  # The installed layout, the manual page and the completion: quick.
  file(GLOB install_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/install/*.cpp)
  add_executable(test_install ${install_test_sources})
  target_link_libraries(test_install PRIVATE chainpeek_testsupport GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_install PRIVATE CHAINPEEK_BUILD_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(test_install DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)

  # The package: one process builds a release tree of its own and packs it,
  # and every test of it runs against that one package. It holds both cores
  # while it compiles, so the timing-sensitive tests do not run beside it.
  file(GLOB package_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/package/*.cpp)
  add_executable(test_package ${package_test_sources})
  target_link_libraries(test_package PRIVATE chainpeek_testsupport GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_package PRIVATE
    CHAINPEEK_PACKAGE_BUILD_DIR="${CMAKE_BINARY_DIR}/package-release"
    CHAINPEEK_VERSION="${PROJECT_VERSION}")
  add_test(NAME DebianPackage COMMAND test_package)
  set_tests_properties(DebianPackage PROPERTIES TIMEOUT 1500 PROCESSORS 2)
endif()
