# Install rules, the pkg-config file, the CMake package, the Debian package
# (CPack), the player examples and the tests that check all of them.
#
#   cmake --install build --prefix P     (DESTDIR honoured)
#     P/include/qnftpc/*.h
#     P/lib*/liblumetra-quenlo-ftp-file-client.so   (SONAME = file name)
#     P/lib*/libqnftpc-tls.so                        (when built)
#     P/lib*/pkgconfig/qnftpc.pc, qnftpc-tls.pc      (the latter when built)
#     P/lib*/cmake/qnftpc/qnftpcConfig*.cmake
#     P/bin/qnftpc, P/share/man/man1/qnftpc.1,
#     P/share/bash-completion/completions/qnftpc
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(qnftpc_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/qnftpc)
set(qnftpc_lib_dir ${CMAKE_INSTALL_LIBDIR})
set(qnftpc_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qnftpc)

# Hosts load the library by this one name (Android's loader wants no
# version suffix): no VERSION/SOVERSION, so the SONAME is the file name.
install(TARGETS qnftpc LIBRARY DESTINATION ${qnftpc_lib_dir})
install(FILES include/qnftpc.h include/qnrch.h include/lumetra-io.h
        DESTINATION ${qnftpc_include_dir})

# The tool dlopens the library by its bare name; its run path points at the
# library next to it: the build folder when built, the install libdir when
# installed (relative, so the tree can move and a package can be unpacked
# anywhere). It is an old-style DT_RPATH, not a DT_RUNPATH: the sanitizers
# intercept dlopen, and a RUNPATH counts only for the object that calls
# dlopen (their runtime then), while the executable's RPATH counts for
# every object. --lib and QNFTPC_LIB still choose another library.
if(TARGET qnftpc_tool)
  file(RELATIVE_PATH qnftpc_bin_to_lib /p/${CMAKE_INSTALL_BINDIR}
       /p/${qnftpc_lib_dir})
  set_target_properties(qnftpc_tool PROPERTIES
      BUILD_RPATH "$<TARGET_FILE_DIR:qnftpc>"
      INSTALL_RPATH "$ORIGIN/${qnftpc_bin_to_lib}")
  target_link_options(qnftpc_tool PRIVATE -Wl,--disable-new-dtags)
  install(TARGETS qnftpc_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# pkg-config: written at install time, so the prefix is the one given to
# cmake --install (or CPack's /usr), not the one configured.
install(CODE "
  set(qnftpc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/qnftpc.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/install-gen/qnftpc.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${qnftpc_lib_dir}/pkgconfig\"
       TYPE FILE FILES \"${CMAKE_CURRENT_BINARY_DIR}/install-gen/qnftpc.pc\")
")

# CMake package: relocatable, paths relative to the config file.
configure_package_config_file(packaging/qnftpcConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/install-gen/qnftpcConfig.cmake
    INSTALL_DESTINATION ${qnftpc_cmake_dir}
    PATH_VARS qnftpc_include_dir qnftpc_lib_dir)
write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/install-gen/qnftpcConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install-gen/qnftpcConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/install-gen/qnftpcConfigVersion.cmake
        DESTINATION ${qnftpc_cmake_dir})

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qnftpc)
set(CPACK_PACKAGE_VENDOR qnftpc)
set(CPACK_PACKAGE_CONTACT "qnftpc maintainers <qnftpc@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "read-only FTP client library for media-player hosts")
set(CPACK_PACKAGE_DESCRIPTION
    "liblumetra-quenlo-ftp-file-client.so lists folders of FTP servers as JSON items and reads any byte range of a remote file for a media-player host; with its headers, pkg-config file, CMake package and the qnftpc command-line tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/qnftpc")
# dpkg-shlibdeps derives Depends from the ELF files: libyyjson0 (the
# trixie package), libstdc++6, libgcc-s1, libc6, and libssl3 once
# the TLS companion is in. The library the companion links to is in the
# package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# yyjson's shlibs file allows 0.9; the library is built and tested
# against 0.10 (Debian 13's package, pinned in on Debian 12).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libyyjson0 (>= 0.10.0)")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})

# The man page, the completion and the TLS companion come from targets that
# may be defined after this file is read: their rules run at the end of the
# top-level CMakeLists.txt.
function(qnftpc_install_late)
  set(docs)
  if(TARGET qnftpc_manpage)
    install(FILES ${CMAKE_BINARY_DIR}/qnftpc.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    list(APPEND docs qnftpc_manpage)
  endif()
  if(TARGET qnftpc_completion)
    install(FILES ${CMAKE_BINARY_DIR}/qnftpc.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME qnftpc)
    list(APPEND docs qnftpc_completion)
  endif()
  if(docs)
    # cmake --install builds nothing: make sure the generated files exist.
    add_custom_target(qnftpc_install_docs ALL)
    add_dependencies(qnftpc_install_docs ${docs})
  endif()
  if(TARGET qnftpc_tls)
    install(TARGETS qnftpc_tls LIBRARY DESTINATION ${qnftpc_lib_dir})
    install(FILES include/qnftpc_tls.h DESTINATION ${qnftpc_include_dir})
    install(CODE "
      set(qnftpc_prefix \"\${CMAKE_INSTALL_PREFIX}\")
      set(CMAKE_INSTALL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
      set(CMAKE_INSTALL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
      set(PROJECT_VERSION \"${PROJECT_VERSION}\")
      configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/packaging/qnftpc-tls.pc.in\"
                     \"${CMAKE_CURRENT_BINARY_DIR}/install-gen/qnftpc-tls.pc\" @ONLY)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${qnftpc_lib_dir}/pkgconfig\"
           TYPE FILE FILES \"${CMAKE_CURRENT_BINARY_DIR}/install-gen/qnftpc-tls.pc\")
    ")
  endif()
  include(CPack)
endfunction()
cmake_language(DEFER CALL qnftpc_install_late)

# ---- player examples and the tests of the installed forms ----
# The examples and these tests need the plain native build: the
# sanitizer runtimes would have to come first in every process the
# consumers start, and a cross build cannot run them.
if(QNFTPC_SANITIZE OR QNFTPC_TSAN OR CMAKE_CROSSCOMPILING)
  return()
endif()

if(QNFTPC_TESTS)
  # Install into a temporary prefix and build a consumer against it with
  # pkg-config and with find_package.
  add_test(NAME install_consumers
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/consumers.sh
                   ${CMAKE_CURRENT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # Build the .deb, check its files and Depends, run its tool unpacked.
  add_test(NAME package_check
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/tests/install/package.sh
                   ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(install_consumers package_check PROPERTIES
      TIMEOUT 600 RUN_SERIAL TRUE)
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(qnftpc_av QUIET IMPORTED_TARGET
                  libavformat libavcodec libavutil)
pkg_check_modules(qnftpc_mpv QUIET IMPORTED_TARGET mpv)
if(NOT qnftpc_av_FOUND OR NOT qnftpc_mpv_FOUND)
  # make demo does not need them; make test installs them first. A test
  # build without them fails instead of leaving the players out unseen.
  message(STATUS "libavformat or libmpv missing: no player examples "
                 "(scripts/setup.sh package installs them)")
  if(QNFTPC_TESTS)
    add_test(NAME players_test COMMAND sh -c
             "echo 'player examples not built: run scripts/setup.sh package'; exit 1")
  endif()
  return()
endif()

add_executable(ffmpeg_avio examples/ffmpeg_avio.c examples/example_source.c)
target_link_libraries(ffmpeg_avio PRIVATE qnftpc PkgConfig::qnftpc_av)
add_executable(mpv_stream examples/mpv_stream.c examples/example_source.c)
target_link_libraries(mpv_stream PRIVATE qnftpc PkgConfig::qnftpc_mpv)

if(QNFTPC_TESTS)
  add_executable(players_test tests/players/players_test.cc)
  target_link_libraries(players_test PRIVATE qnftpc_testsupport
                        GTest::gtest_main)
  target_compile_definitions(players_test PRIVATE
      QNFTPC_FFMPEG_AVIO="$<TARGET_FILE:ffmpeg_avio>"
      QNFTPC_MPV_STREAM="$<TARGET_FILE:mpv_stream>")
  add_dependencies(players_test ffmpeg_avio mpv_stream)
  add_test(NAME players_test COMMAND players_test)
  set_tests_properties(players_test PROPERTIES TIMEOUT 600)
endif()
