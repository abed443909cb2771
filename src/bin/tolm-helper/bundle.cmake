# Assembles the application bundle as it is installed under /opt: run by the build with -DBUNDLE= (the
# folder to make), -DAPP=, -DHELPER=, -DGUARD= (the signed proxy guard), -DCORE= (the signed sing-box),
# -DRULES_DIR=, -DTOOLS= (a semicolon-separated list of the stand-in programs) and -DINSTALLED= (where the
# bundle is installed, for the tool path of the helper and the guard); -DMANAGER_UNIT= (the service
# manager's systemd unit) is optional.
file(REMOVE_RECURSE "${BUNDLE}")
set(contents "${BUNDLE}/Contents")
file(MAKE_DIRECTORY "${contents}/MacOS" "${contents}/Resources/runtime" "${contents}/Resources/resources/runtime"
  "${contents}/Resources/resources/rules" "${contents}/Resources/resources/bin" "${contents}/Library/LaunchDaemons"
  "${contents}/Library/LaunchAgents")
foreach(program "${APP}" "${HELPER}" "${GUARD}")
  file(COPY "${program}" "${program}.sig" DESTINATION "${contents}/MacOS")
endforeach()
# The application's main program: the one program the helper serves.
get_filename_component(app_name "${APP}" NAME)
file(WRITE "${contents}/Info.plist"
  "{\"CFBundleIdentifier\": \"io.github.tarnwick.tolm\", \"CFBundleExecutable\": \"${app_name}\"}\n")
# The helper stages the core from Contents/Resources/runtime, the application runs it from its resources.
foreach(dir "${contents}/Resources/runtime" "${contents}/Resources/resources/runtime")
  file(COPY "${CORE}" "${CORE}.sig" DESTINATION "${dir}")
endforeach()
file(GLOB archives "${RULES_DIR}/tolm-rules-*.tar.zst" "${RULES_DIR}/SOURCE.txt" "${RULES_DIR}/direct-exceptions.json")
file(COPY ${archives} DESTINATION "${contents}/Resources/resources/rules")
file(COPY ${TOOLS} DESTINATION "${contents}/Resources/resources/bin")
# A helper that ended other than by its own choice is started again at once: its start-up sweep gives back
# the DNS and ends a tunnel it left.
file(WRITE "${contents}/Library/LaunchDaemons/com.tolm.helper.plist"
  "{\"Label\": \"com.tolm.helper\", \"BundleProgram\": \"Contents/MacOS/tolm-helper\",\n"
  " \"MachServices\": {\"com.tolm.helper\": true}, \"KeepAlive\": {\"SuccessfulExit\": false},\n"
  " \"EnvironmentVariables\": {\"TOLM_SYSTEM_COMMAND_PATH\": \"${INSTALLED}/Contents/Resources/resources/bin\"}}\n")
file(WRITE "${contents}/Library/LaunchAgents/com.tolm.proxyguard.plist"
  "{\"Label\": \"com.tolm.proxyguard\", \"BundleProgram\": \"Contents/MacOS/tolm-proxy-guard\",\n"
  " \"EnvironmentVariables\": {\"TOLM_SYSTEM_COMMAND_PATH\": \"${INSTALLED}/Contents/Resources/resources/bin\"}}\n")
if(MANAGER_UNIT)
  file(COPY "${MANAGER_UNIT}" DESTINATION "${contents}/Resources")
endif()
