# Assembles the application bundle as it is installed under /opt: run by the build with -DBUNDLE= (the
# folder to make), -DAPP=, -DHELPER=, -DCORE= (the signed sing-box), -DRULES_DIR=, -DTOOLS= (a
# semicolon-separated list of the stand-in programs) and -DINSTALLED= (where the bundle is installed, for
# the helper's tool path); -DMANAGER_UNIT= (the service manager's systemd unit) is optional.
file(REMOVE_RECURSE "${BUNDLE}")
set(contents "${BUNDLE}/Contents")
file(MAKE_DIRECTORY "${contents}/MacOS" "${contents}/Resources/runtime" "${contents}/Resources/resources/runtime"
  "${contents}/Resources/resources/rules" "${contents}/Resources/resources/bin" "${contents}/Library/LaunchDaemons")
foreach(program "${APP}" "${HELPER}")
  file(COPY "${program}" "${program}.sig" DESTINATION "${contents}/MacOS")
endforeach()
# The helper stages the core from Contents/Resources/runtime, the application runs it from its resources.
foreach(dir "${contents}/Resources/runtime" "${contents}/Resources/resources/runtime")
  file(COPY "${CORE}" "${CORE}.sig" DESTINATION "${dir}")
endforeach()
file(GLOB archives "${RULES_DIR}/tolm-rules-*.tar.zst" "${RULES_DIR}/SOURCE.txt" "${RULES_DIR}/direct-exceptions.json")
file(COPY ${archives} DESTINATION "${contents}/Resources/resources/rules")
file(COPY ${TOOLS} DESTINATION "${contents}/Resources/resources/bin")
file(WRITE "${contents}/Library/LaunchDaemons/com.tolm.helper.plist"
  "{\"Label\": \"com.tolm.helper\", \"BundleProgram\": \"Contents/MacOS/tolm-helper\",\n"
  " \"MachServices\": {\"com.tolm.helper\": true},\n"
  " \"EnvironmentVariables\": {\"TOLM_SYSTEM_COMMAND_PATH\": \"${INSTALLED}/Contents/Resources/resources/bin\"}}\n")
if(MANAGER_UNIT)
  file(COPY "${MANAGER_UNIT}" DESTINATION "${contents}/Resources")
endif()
