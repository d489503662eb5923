# Builds the single-page GUI's files into the build tree, where the web file tables pick them up:
#   layout.json                 the page list, written by sonmarix-gui-layout from the decoder's tree
#   js/dynamic-min.js           the application (src/web/app/main.js with Vue, Vue Router), bundled
#   js/objectsloader-min.js     the start script (src/web/app/loader.js)
#   css/styles.css              the default style sheet (Bootstrap and src/web/app/styles.css)
#   css/styles_*.css            the three skins
# The bundler is esbuild from src/web/node_modules (scripts/setup.sh installs it with npm ci); nothing
# built is committed.

function(sonmarix_build_web_app webDir genDir)
  add_executable(sonmarix-gui-layout ${PROJECT_SOURCE_DIR}/tools/guilayout/GuiLayout.cpp
                                     ${CMAKE_CURRENT_SOURCE_DIR}/model/DecoderTree.cpp)
  target_include_directories(sonmarix-gui-layout PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  add_custom_command(
    OUTPUT "${genDir}/layout.json"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${genDir}"
    COMMAND sonmarix-gui-layout "${genDir}/layout.json"
    DEPENDS sonmarix-gui-layout
    COMMENT "Writing the single-page GUI's page list"
    VERBATIM)

  find_program(SONMARIX_NODE_FOR_WEB NAMES node nodejs)
  set(_esbuild "${webDir}/node_modules/esbuild/bin/esbuild")
  if(NOT SONMARIX_NODE_FOR_WEB)
    set(SONMARIX_NODE_FOR_WEB node)
  endif()
  file(GLOB _appSources CONFIGURE_DEPENDS "${webDir}/app/*.js" "${webDir}/app/*.css")
  set(_common --bundle --minify --legal-comments=none --log-level=warning --target=es2020)
  # Vue's compile-time switches: no template compiler, no options API, no devtools in the bundle.
  set(_vueDefines --define:__VUE_OPTIONS_API__=false --define:__VUE_PROD_DEVTOOLS__=false
                  --define:__VUE_PROD_HYDRATION_MISMATCH_DETAILS__=false
                  "--define:process.env.NODE_ENV=\"production\"")
  set(_outputs "${genDir}/js/dynamic-min.js" "${genDir}/js/objectsloader-min.js" "${genDir}/css/styles.css"
               "${genDir}/css/styles_ivrel.css" "${genDir}/css/styles_zenfa.css" "${genDir}/css/styles_qvr.css")
  add_custom_command(
    OUTPUT ${_outputs}
    COMMAND ${CMAKE_COMMAND} -DESBUILD=${_esbuild} -P "${PROJECT_SOURCE_DIR}/cmake/WebAppCheck.cmake"
    COMMAND ${SONMARIX_NODE_FOR_WEB} ${_esbuild} "${webDir}/app/main.js" ${_common} ${_vueDefines}
            --format=iife "--outfile=${genDir}/js/dynamic-min.js"
    COMMAND ${SONMARIX_NODE_FOR_WEB} ${_esbuild} "${webDir}/app/loader.js" ${_common} --format=iife
            "--outfile=${genDir}/js/objectsloader-min.js"
    COMMAND ${SONMARIX_NODE_FOR_WEB} ${_esbuild} "${webDir}/app/styles.css" ${_common} "--external:/fonts/*"
            "--outfile=${genDir}/css/styles.css"
    COMMAND ${SONMARIX_NODE_FOR_WEB} ${_esbuild} "${webDir}/app/skin-dark.css" ${_common}
            "--outfile=${genDir}/css/styles_ivrel.css"
    COMMAND ${SONMARIX_NODE_FOR_WEB} ${_esbuild} "${webDir}/app/skin-light.css" ${_common}
            "--outfile=${genDir}/css/styles_zenfa.css"
    COMMAND ${SONMARIX_NODE_FOR_WEB} ${_esbuild} "${webDir}/app/skin-contrast.css" ${_common}
            "--outfile=${genDir}/css/styles_qvr.css"
    WORKING_DIRECTORY "${webDir}"
    DEPENDS ${_appSources} "${webDir}/package-lock.json"
    COMMENT "Bundling the single-page GUI"
    VERBATIM)
endfunction()
