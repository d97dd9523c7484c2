# Plug-in bundles: a folder "NAME.bundle" holding Contents/Info.plist and the
# MODULE target's shared object as Contents/Linux/NAME.so, which the main
# application lists, reads and loads.
#
#   tarvelle_add_plugin_bundle(policydesk
#       BUNDLE_NAME "Plugin (Policydesk)"
#       PRINCIPAL_CLASS PolicyDesk
#       VERSION 1.0.0
#       [SHORT_VERSION 1.0]          # CFBundleShortVersionString; VERSION when absent
#       [IDENTIFIER vantorial.tarvelle.policydesk]
#       [OUTPUT_DIRECTORY dir])      # where the bundle folder is made; ${CMAKE_BINARY_DIR}/plugins
#
# Sets the target property TARVELLE_BUNDLE_DIR to the bundle folder.
function(tarvelle_add_plugin_bundle target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BUNDLE_NAME;PRINCIPAL_CLASS;VERSION;SHORT_VERSION;IDENTIFIER;OUTPUT_DIRECTORY" "")
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tarvelle_add_plugin_bundle: no target ${target}")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "MODULE_LIBRARY")
    message(FATAL_ERROR "tarvelle_add_plugin_bundle: ${target} is not a MODULE library")
  endif()
  foreach(required BUNDLE_NAME PRINCIPAL_CLASS VERSION)
    if(NOT ARG_${required})
      message(FATAL_ERROR "tarvelle_add_plugin_bundle: ${required} missing for ${target}")
    endif()
  endforeach()
  if(ARG_BUNDLE_NAME MATCHES "[/<>&]")
    message(FATAL_ERROR "tarvelle_add_plugin_bundle: BUNDLE_NAME may not hold / < > &")
  endif()
  if(NOT ARG_SHORT_VERSION)
    set(ARG_SHORT_VERSION ${ARG_VERSION})
  endif()
  if(NOT ARG_IDENTIFIER)
    set(ARG_IDENTIFIER "vantorial.tarvelle.${target}")
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/plugins")
  endif()

  set(bundle "${ARG_OUTPUT_DIRECTORY}/${ARG_BUNDLE_NAME}.bundle")
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME "${ARG_BUNDLE_NAME}"
    LIBRARY_OUTPUT_DIRECTORY "${bundle}/Contents/Linux"
    TARVELLE_BUNDLE_DIR "${bundle}")

  set(plist "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>${ARG_BUNDLE_NAME}</string>
\t<key>CFBundleIdentifier</key>
\t<string>${ARG_IDENTIFIER}</string>
\t<key>CFBundleName</key>
\t<string>${ARG_BUNDLE_NAME}</string>
\t<key>CFBundlePackageType</key>
\t<string>BNDL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${ARG_SHORT_VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${ARG_VERSION}</string>
\t<key>NSPrincipalClass</key>
\t<string>${ARG_PRINCIPAL_CLASS}</string>
</dict>
</plist>
")
  file(GENERATE OUTPUT "${bundle}/Contents/Info.plist" CONTENT "${plist}")
endfunction()

# The property TARVELLE_BUNDLE_DIR is read back by tests and the run script.
define_property(TARGET PROPERTY TARVELLE_BUNDLE_DIR
  BRIEF_DOCS "Folder of the plug-in bundle made from this MODULE target"
  FULL_DOCS "Set by tarvelle_add_plugin_bundle.")
