# `cmake --install <build> --prefix <root>` lays out an installation root the
# way the build tree already is one: programs, nrpcore and the plug-ins in
# <root>/src, data files in <root>/www, <root>/scripts and <root>/etc. Every
# program and library finds the others beside itself, wherever the root lies.
set_target_properties(nrpcore PROPERTIES INSTALL_RPATH "$ORIGIN")

# Every program and shared library declared in this folder: the daemon, the
# companion programs, nrpcore and the channel-output plug-ins.
get_property(nrp_src_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
foreach(target ${nrp_src_targets})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE" OR kind STREQUAL "SHARED_LIBRARY" OR kind STREQUAL "MODULE_LIBRARY")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target} RUNTIME DESTINATION src LIBRARY DESTINATION src)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/www/settings.json DESTINATION www)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/get_uuid ${PROJECT_SOURCE_DIR}/scripts/eventScript
        DESTINATION scripts)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/etc/locale DESTINATION etc)
