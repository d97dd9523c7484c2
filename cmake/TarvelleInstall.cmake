# The installation payload: `cmake --install BUILD --prefix PAYLOAD` lays every
# deliverable out below PAYLOAD as it sits below / once installed
# (opt/tarvelle/..., etc/tarvelle/..., var/lib/tarvelle/...), with the installer
# and the privileged helper at the top, where they install from.
# scripts/package makes the payload and a tarball of it.

set(TV_SUPPORT opt/tarvelle)
set(TV_UTILITIES ${TV_SUPPORT}/Utilities)

# Installed programs find the framework beside their own folder.
foreach(target tarvelle-kpeer tarvelled runflag tarvelle-priv tarvelle-launchctl authorize Tarvelle TarvelleMB)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../Frameworks")
endforeach()
# The payload's helper runs from the top of the payload too.
set_property(TARGET tarvelle-priv APPEND PROPERTY INSTALL_RPATH "$ORIGIN/${TV_SUPPORT}/Frameworks")
set_target_properties(tarvelle-ui PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS tarvelle-core tarvelle-ui LIBRARY DESTINATION ${TV_SUPPORT}/Frameworks NAMELINK_SKIP)
install(TARGETS tarvelle-kpeer DESTINATION ${TV_SUPPORT}/Extensions)
install(TARGETS Tarvelle DESTINATION ${TV_SUPPORT}/Applications)
install(TARGETS tarvelled whichprocd runflag tarvelle-priv tarvelle-launchctl authorize TarvelleMB Uninstaller
  DESTINATION ${TV_UTILITIES})
install(TARGETS installer tarvelle-priv DESTINATION .)

install(FILES
  ${PROJECT_SOURCE_DIR}/platform/data/vantorial.tarvelle.daemon.plist
  ${PROJECT_SOURCE_DIR}/platform/data/vantorial.tarvelle.whichprocd.plist
  ${PROJECT_SOURCE_DIR}/platform/data/vantorial.tarvelle.kpeer.plist
  DESTINATION etc/tarvelle/LaunchDaemons)
install(FILES ${PROJECT_SOURCE_DIR}/platform/data/vantorial.tarvelle.priv.policy DESTINATION usr/share/polkit-1/actions)
install(FILES ${PROJECT_SOURCE_DIR}/platform/data/tarvelle-launchctl-boot.service DESTINATION etc/systemd/system)
install(FILES ${TARVELLE_INITIAL_RULES} DESTINATION var/lib/tarvelle/Rules)
install(FILES
  ${PROJECT_SOURCE_DIR}/installer/data/vantorial.tarvelle.desktop
  ${PROJECT_SOURCE_DIR}/installer/data/vantorial.tarvelle.TarvelleMB.desktop
  DESTINATION usr/share/applications)

# The items whose version the installer compares carry a version list beside
# them, from the one project version.
function(tarvelle_version_info name destination)
  set(file "${CMAKE_BINARY_DIR}/version-info/${name}.Info.plist")
  file(GENERATE OUTPUT "${file}" CONTENT "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleName</key>
\t<string>${name}</string>
\t<key>CFBundleVersion</key>
\t<string>${PROJECT_VERSION}</string>
</dict>
</plist>
")
  install(FILES "${file}" DESTINATION ${destination})
endfunction()
tarvelle_version_info(tarvelle-kpeer ${TV_SUPPORT}/Extensions)
tarvelle_version_info(Tarvelle ${TV_SUPPORT}/Applications)
tarvelle_version_info(TarvelleMB ${TV_UTILITIES})

# Plug-in bundles: the shared object and its Info.plist.
foreach(target Policydesk Rategraph Bytescope Socketlist)
  get_target_property(bundle ${target} TARVELLE_BUNDLE_DIR)
  get_filename_component(bundleName "${bundle}" NAME)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../../../../Frameworks")
  install(TARGETS ${target} LIBRARY DESTINATION "${TV_SUPPORT}/Plugins/${bundleName}/Contents/Linux")
  install(FILES "${bundle}/Contents/Info.plist" DESTINATION "${TV_SUPPORT}/Plugins/${bundleName}/Contents")
endforeach()
