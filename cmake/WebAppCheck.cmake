# Build time: says what to do when the bundler is missing, instead of node's stack trace.
if(NOT EXISTS "${ESBUILD}")
  message(FATAL_ERROR "The bundler of the single-page GUI is missing: ${ESBUILD}\n"
                      "It comes from npm: run scripts/setup.sh (npm ci --prefix src/web --ignore-scripts).")
endif()
