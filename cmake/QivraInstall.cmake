# Install rules: the runtime's two programs with their service files, and the client library as applications find it
# (header, soname link, pkg-config file, CMake package with the imported target
# qivra::qivra_lumora). Every install rule of the project is here; nothing else installs.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

if(TARGET platform_runtime)
  install(TARGETS platform_runtime DESTINATION ${CMAKE_INSTALL_SBINDIR})
  install(TARGETS platform_runtime_console DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The daemon as a service: its systemd unit, the udev rule that gives its user the trackers'
  # USB nodes and starts it on plug, that user and its home. They go where systemd and udev look under
  # the prefix (lib/, not the architecture's library directory). The unit names the daemon by
  # the prefix given at install time, which `cmake --install --prefix` may change.
  # All of them name the service user QIVRA_SERVICE_USER, which the library also trusts.
  set(unit ${PROJECT_BINARY_DIR}/dist/platform_runtime.service)
  install(CODE "set(QIVRA_SERVICE_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
                set(QIVRA_SERVICE_USER \"${QIVRA_SERVICE_USER}\")
                configure_file(${PROJECT_SOURCE_DIR}/dist/platform_runtime.service.in ${unit} @ONLY)")
  install(FILES ${unit} DESTINATION lib/systemd/system)
  configure_file(${PROJECT_SOURCE_DIR}/dist/70-qivra-trackers.rules.in ${PROJECT_BINARY_DIR}/dist/70-qivra-trackers.rules
                 @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dist/70-qivra-trackers.rules DESTINATION lib/udev/rules.d)
  configure_file(${PROJECT_SOURCE_DIR}/dist/qivra.sysusers.in ${PROJECT_BINARY_DIR}/dist/qivra.sysusers @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dist/qivra.sysusers DESTINATION lib/sysusers.d RENAME qivra.conf)
  configure_file(${PROJECT_SOURCE_DIR}/dist/qivra.tmpfiles.in ${PROJECT_BINARY_DIR}/dist/qivra.tmpfiles @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dist/qivra.tmpfiles DESTINATION lib/tmpfiles.d RENAME qivra.conf)
endif()

if(TARGET qivra_lumora)
  set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/qivra_lumora)
  install(TARGETS qivra_lumora EXPORT qivra_lumora_targets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/qivra/qivra.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qivra)
  install(EXPORT qivra_lumora_targets NAMESPACE qivra:: FILE qivra_lumora-targets.cmake
          DESTINATION ${package_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qivra_lumora-config.cmake.in
    ${PROJECT_BINARY_DIR}/qivra_lumora-config.cmake INSTALL_DESTINATION ${package_dir})
  # Any 3.y satisfies a request for 3.x with x <= y: the soname promises no more and no less.
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/qivra_lumora-config-version.cmake
    VERSION ${QIVRA_API_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/qivra_lumora-config.cmake
                ${PROJECT_BINARY_DIR}/qivra_lumora-config-version.cmake
          DESTINATION ${package_dir})

  # The pkg-config file finds its prefix from where it lies, so a tree installed with
  # `cmake --install --prefix P` (or moved) describes itself correctly.
  file(RELATIVE_PATH QIVRA_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/qivra_lumora.pc.in ${PROJECT_BINARY_DIR}/qivra_lumora.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/qivra_lumora.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  # The loader finds a library under /usr/local or /usr through its cache, which a package's
  # post-install step refreshes. An install there by root for this very system (no DESTDIR) does
  # the same, so an application runs right after it; anyone else is told to.
  install(CODE [[
    if("$ENV{DESTDIR}" STREQUAL "" AND CMAKE_INSTALL_PREFIX MATCHES "^/usr(/local)?/?$")
      execute_process(COMMAND id -u OUTPUT_VARIABLE installer OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(installer STREQUAL "0")
        message(STATUS "Refreshing the loader's cache: ldconfig")
        execute_process(COMMAND ldconfig RESULT_VARIABLE status)
        if(NOT status EQUAL 0)
          message(WARNING "ldconfig failed (${status}): run it as root before starting an application")
        endif()
      else()
        message(STATUS "Run ldconfig as root so that the loader finds libqivra_lumora")
      endif()
    endif()
  ]])
endif()
