# Compiles the web server's two built-in file tables into a library.
#
# Configure time (include this file, call sonmarix_embed_web_files): writes a manifest of the tables
# (one "table|name|source file" line per file, in table order) and a build rule that turns it into one
# C++ file. Build time (cmake -P this file): checks every source file, then writes that C++ file: the
# entry tables with names, offsets and lengths, and the data blocks pulled in by the assembler's .incbin
# (no hex dump to compile, so the two megabytes of fonts cost next to nothing to build).

# One line per file: table|name|source. Relative sources are under src/web/files/<table>/.
set(_sonmarix_web_files_manifest
  # The single-page GUI. The icon fonts and the text encoding polyfill come from npm
  # (src/web/package.json); the page list, the style sheets and the two scripts are built from
  # src/web/app by cmake/WebApp.cmake (@GEN@).
  "modern|favicon.ico|"
  "modern|index.html|"
  "modern|layout.json|@GEN@/layout.json"
  "modern|css/styles.css|@GEN@/css/styles.css"
  "modern|css/styles_ivrel.css|@GEN@/css/styles_ivrel.css"
  "modern|css/styles_zenfa.css|@GEN@/css/styles_zenfa.css"
  "modern|css/styles_qvr.css|@GEN@/css/styles_qvr.css"
  "modern|fonts/fa-solid-900.eot|@NPM@/@fortawesome/fontawesome-free/webfonts/fa-solid-900.eot"
  "modern|fonts/fa-solid-900.svg|@NPM@/@fortawesome/fontawesome-free/webfonts/fa-solid-900.svg"
  "modern|fonts/fa-solid-900.ttf|@NPM@/@fortawesome/fontawesome-free/webfonts/fa-solid-900.ttf"
  "modern|fonts/fa-solid-900.woff|@NPM@/@fortawesome/fontawesome-free/webfonts/fa-solid-900.woff"
  "modern|fonts/fa-solid-900.woff2|@NPM@/@fortawesome/fontawesome-free/webfonts/fa-solid-900.woff2"
  "modern|images/logo.svg|"
  "modern|images/logo_zenfa.svg|"
  "modern|js/dynamic-min.js|@GEN@/js/dynamic-min.js"
  "modern|js/encoding.js|@NPM@/fastestsmallesttextencoderdecoder/EncoderDecoderTogether.min.js"
  "modern|js/objectsloader-min.js|@GEN@/js/objectsloader-min.js"
  # The classic frames GUI. The npm package of jQuery 1.8.3 carries the library unminified only; the
  # browser asks for it under its usual minified name.
  "classic|web__bg_container.png|"
  "classic|web__bg_containerHeader.png|"
  "classic|web__bg_small.png|"
  "classic|web__s.gif|"
  "classic|web__sliderback.png|"
  "classic|web__sliderback-disabled.png|"
  "classic|web__sliderbar.png|"
  "classic|web__sliderbar-disabled.png|"
  "classic|web__widget_off.png|"
  "classic|web__widget_off_L.png|"
  "classic|web__widget_off_M.png|"
  "classic|web__widget_off_R.png|"
  "classic|web__widget_off-disabled.png|"
  "classic|web__widget_off-disabled_L.png|"
  "classic|web__widget_off-disabled_M.png|"
  "classic|web__widget_off-disabled_R.png|"
  "classic|web__widget_on.png|"
  "classic|web__widget_on_L.png|"
  "classic|web__widget_on_M.png|"
  "classic|web__widget_on_R.png|"
  "classic|web__widget_on-disabled.png|"
  "classic|web__widget_on-disabled_L.png|"
  "classic|web__widget_on-disabled_M.png|"
  "classic|web__widget_on-disabled_R.png|"
  "classic|web__widget_panel2.png|"
  # A collapsible heading: its closed box and the open button's picture once it is open again.
  "classic|web__widget_closed.png|"
  "classic|web__widget_opened.png|"
  "classic|web__subselection_headerselected.png|"
  "classic|web__subselection_headernotselected.png|"
  "classic|web__button_L.png|"
  "classic|web__button_M.png|"
  "classic|web__button_R.png|"
  "classic|web__button-disabled_L.png|"
  "classic|web__button-disabled_M.png|"
  "classic|web__button-disabled_R.png|"
  "classic|tonquell.png|"
  "classic|ardune.js|"
  "classic|main.js|"
  "classic|jquery-1.8.3.min.js|@NPM@/jquery/tmp/jquery.js"
  "classic|AboutLudra.html|"
  "classic|AboutDW.html|"
  "classic|favicon.ico|"
  # The frameset's one-pixel column between the index and the settings.
  "classic|white.html|"
  "classic|AboutSonmarixEncoder.html|"
  "classic|AboutSonmarixDecoder.html|"
  "classic|Zenfa-The-Qurel-Color-Logo.png|"
)

# Adds the generated tables to `target`. webDir: the folder holding files/ and node_modules/; genDir:
# the build-tree folder of the files built from src/web/app (their rules live in the same directory).
function(sonmarix_embed_web_files target webDir genDir)
  set(_manifest "")
  set(_sources "")
  foreach(_line IN LISTS _sonmarix_web_files_manifest)
    string(REPLACE "|" ";" _fields "${_line}")
    list(GET _fields 0 _table)
    list(GET _fields 1 _name)
    list(LENGTH _fields _count)
    set(_source "")
    if(_count GREATER 2)
      list(GET _fields 2 _source)
    endif()
    if(_source STREQUAL "")
      set(_source "${webDir}/files/${_table}/${_name}")
    else()
      string(REPLACE "@NPM@" "${webDir}/node_modules" _source "${_source}")
      string(REPLACE "@GEN@" "${genDir}" _source "${_source}")
    endif()
    string(APPEND _manifest "${_table}|${_name}|${_source}\n")
    list(APPEND _sources "${_source}")
  endforeach()

  set(_dir "${CMAKE_CURRENT_BINARY_DIR}/generated/http")
  set(_manifestFile "${_dir}/EmbeddedFiles.manifest")
  set(_output "${_dir}/EmbeddedFilesData.cpp")
  # Rewritten only when the list changes, so that a reconfigure rebuilds nothing.
  file(CONFIGURE OUTPUT "${_manifestFile}" CONTENT "${_manifest}" @ONLY)

  # A file added under files/ or installed by npm later re-runs the configure step, which then names it
  # as a dependency. Files missing now are left out of the dependencies: the generator reports them by
  # name instead of ninja's "no known rule" line.
  file(GLOB_RECURSE _present CONFIGURE_DEPENDS "${webDir}/files/*")
  file(GLOB _present_npm CONFIGURE_DEPENDS
       "${webDir}/node_modules/@fortawesome/fontawesome-free/webfonts/fa-solid-900.*"
       "${webDir}/node_modules/jquery/tmp/*.js"
       "${webDir}/node_modules/fastestsmallesttextencoderdecoder/*.js")
  set(_depends "")
  foreach(_source IN LISTS _sources)
    # Built files are outputs of rules of this directory, so they are named whether or not they exist yet.
    string(FIND "${_source}" "${genDir}/" _built)
    if(EXISTS "${_source}" OR _built EQUAL 0)
      list(APPEND _depends "${_source}")
    endif()
  endforeach()

  add_custom_command(
    OUTPUT "${_output}"
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${_manifestFile} -DOUTPUT=${_output}
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS "${_manifestFile}" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}" ${_depends}
    COMMENT "Embedding the web server's built-in files"
    VERBATIM)
  target_sources(${target} PRIVATE "${_output}")
endfunction()

# Build time: the generator itself.
if(CMAKE_SCRIPT_MODE_FILE AND MANIFEST AND OUTPUT)
  file(STRINGS "${MANIFEST}" _lines)
  set(_missing "")
  foreach(_line IN LISTS _lines)
    string(REPLACE "|" ";" _fields "${_line}")
    list(GET _fields 2 _source)
    if(NOT EXISTS "${_source}" OR IS_DIRECTORY "${_source}")
      string(APPEND _missing "\n  ${_source}")
    endif()
  endforeach()
  if(_missing)
    file(REMOVE "${OUTPUT}")
    message(FATAL_ERROR "Built-in web files missing:${_missing}\n"
                        "Files under src/web/node_modules come from npm: run scripts/setup.sh "
                        "(npm ci --prefix src/web --ignore-scripts).")
  endif()

  set(_asm "")
  set(_entries_modern "")
  set(_entries_classic "")
  set(_offset_modern 0)
  set(_offset_classic 0)
  foreach(_line IN LISTS _lines)
    string(REPLACE "|" ";" _fields "${_line}")
    list(GET _fields 0 _table)
    list(GET _fields 1 _name)
    list(GET _fields 2 _source)
    if(_name MATCHES "[\"\\\\]" OR _source MATCHES "[\"\\\\]")
      message(FATAL_ERROR "Built-in web file with a quote or backslash in its name: ${_source}")
    endif()
    file(SIZE "${_source}" _size)
    string(APPEND _entries_${_table} "    {\"${_name}\", ${_offset_${_table}}u, ${_size}u},\n")
    string(APPEND _incbin_${_table} "    .incbin \"${_source}\"\n")
    math(EXPR _offset_${_table} "${_offset_${_table}} + ${_size}")
  endforeach()

  set(_text "// Generated by cmake/EmbedFiles.cmake at build time; edit the files under src/web instead.\n")
  string(APPEND _text "#include <cstdint>\n\n#include \"http/EmbeddedFiles.h\"\n\n")
  # The data blocks: files back to back in table order, read-only. A file edited while a build runs is
  # newer than this output, so the next build generates it again.
  string(APPEND _text "asm(R\"asm(\n    .pushsection .rodata.sonmarix_web_files, \"a\"\n")
  foreach(_table modern classic)
    string(APPEND _text
      "    .balign 16\n"
      "    .globl sonmarix_${_table}_file_data\n"
      "    .hidden sonmarix_${_table}_file_data\n"
      "sonmarix_${_table}_file_data:\n"
      "${_incbin_${_table}}")
  endforeach()
  string(APPEND _text "    .popsection\n)asm\");\n\n")
  string(APPEND _text "extern \"C\" const uint8_t sonmarix_modern_file_data[];\n")
  string(APPEND _text "extern \"C\" const uint8_t sonmarix_classic_file_data[];\n\nnamespace http {\nnamespace {\n\n")
  foreach(_table modern classic)
    string(APPEND _text "constexpr EmbeddedFile k_${_table}Files[] = {\n${_entries_${_table}}};\n\n")
  endforeach()
  string(APPEND _text "}  // namespace\n\n")
  foreach(_table modern classic)
    string(APPEND _text
      "const EmbeddedFileTable& ${_table}FileTable() {\n"
      "    static constexpr EmbeddedFileTable table{k_${_table}Files, sonmarix_${_table}_file_data};\n"
      "    return table;\n}\n\n")
  endforeach()
  string(APPEND _text "}  // namespace http\n")
  file(WRITE "${OUTPUT}" "${_text}")
endif()
