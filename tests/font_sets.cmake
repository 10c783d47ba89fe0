# The text-fit tests (tests named *TextFit*: every caption shown whole, no
# control out of its parent or over another) of the window toolkit and the
# three programs run once under each font set, as ctest entries
# "text_fit.<suite>.<set>", each with a fontconfig file of its own that
# sees the fonts of that set only:
#
#   minimal  what a build machine has: fonts-dejavu-core alone
#   desktop  what a desktop adds (with ImageMagick, Ghostscript, an office
#            suite): fonts-dejavu-extra, fonts-urw-base35, fonts-liberation2,
#            fonts-noto-core; there Arial, Tahoma and the generic names
#            resolve to other families than DejaVu Sans, and glyphs are
#            hinted fully
#
# scripts/deps.sh installs both. An entry whose set is not installed does not
# run (REQUIRED_FILES), which ctest counts as a failure.

set(_dejavu /usr/share/fonts/truetype/dejavu)
set(_core_files
    ${_dejavu}/DejaVuSans.ttf ${_dejavu}/DejaVuSans-Bold.ttf
    ${_dejavu}/DejaVuSansMono.ttf ${_dejavu}/DejaVuSansMono-Bold.ttf
    ${_dejavu}/DejaVuSerif.ttf ${_dejavu}/DejaVuSerif-Bold.ttf)
set(_desktop_dirs
    ${_dejavu}
    /usr/share/fonts/opentype/urw-base35 /usr/share/fonts/type1/urw-base35
    /usr/share/fonts/truetype/liberation2
    /usr/share/fonts/truetype/noto)

# qd_font_set(NAME DIRS ... ACCEPT ... REQUIRED ... FAMILIES ... [LACKS ...]
#             [HINTSTYLE s])
# writes fonts/<NAME>.conf: the system's rules (/etc/fonts/conf.d: aliases,
# preferences) over the font folders DIRS, of whose files only those
# matching an ACCEPT glob are used (also against folders the rules add).
# REQUIRED: files the set must have; FAMILIES: families the tests find in
# it; LACKS: families of a fuller machine the set leaves out. The entries'
# test programs check the set they see against these (font_set_test.cpp:
# QD_FONT_SET_FAMILIES, QD_FONT_SET_LACKS, comma-separated, and
# QD_FONT_SET_HINTING), so an entry that reads no fontconfig file of its
# own fails on a machine that has more.
function(qd_font_set name)
  cmake_parse_arguments(FS "" "HINTSTYLE" "DIRS;ACCEPT;REQUIRED;FAMILIES;LACKS" ${ARGN})
  set(_conf "${CMAKE_CURRENT_BINARY_DIR}/fonts/${name}.conf")
  set(_body "")
  foreach(_d ${FS_DIRS})
    string(APPEND _body "  <dir>${_d}</dir>\n")
  endforeach()
  # The build's own cache first (written when the system's is stale).
  string(APPEND _body "  <cachedir>${CMAKE_CURRENT_BINARY_DIR}/fonts/cache</cachedir>\n"
                      "  <cachedir>/var/cache/fontconfig</cachedir>\n"
                      "  <include ignore_missing=\"yes\">/etc/fonts/conf.d</include>\n"
                      "  <selectfont>\n    <acceptfont>\n")
  foreach(_g ${FS_ACCEPT})
    string(APPEND _body "      <glob>${_g}</glob>\n")
  endforeach()
  string(APPEND _body "    </acceptfont>\n    <rejectfont><glob>*</glob></rejectfont>\n  </selectfont>\n")
  if(FS_HINTSTYLE)
    string(APPEND _body
      "  <match target=\"font\">\n"
      "    <edit name=\"hinting\" mode=\"assign\"><bool>true</bool></edit>\n"
      "    <edit name=\"hintstyle\" mode=\"assign\"><const>${FS_HINTSTYLE}</const></edit>\n"
      "  </match>\n")
  endif()
  string(CONCAT _text
    "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
    "<!-- The \"${name}\" font set of the text-fit tests (tests/font_sets.cmake). -->\n"
    "<fontconfig>\n${_body}</fontconfig>\n")
  file(CONFIGURE OUTPUT "${_conf}" CONTENT "${_text}" @ONLY)
  list(JOIN FS_FAMILIES "," _families)
  list(JOIN FS_LACKS "," _lacks)
  foreach(_suite ${qd_text_fit_suites})
    if(NOT TARGET test_${_suite})
      continue()
    endif()
    set(_test text_fit.${_suite}.${name})
    add_test(NAME ${_test} COMMAND test_${_suite} --gtest_filter=*TextFit*)
    set_tests_properties(${_test} PROPERTIES
      ENVIRONMENT
        "FONTCONFIG_FILE=${_conf};QD_FONT_SET_FAMILIES=${_families};QD_FONT_SET_LACKS=${_lacks};QD_FONT_SET_HINTING=${FS_HINTSTYLE}"
      REQUIRED_FILES "${FS_REQUIRED}"
      TIMEOUT 1200
      # A filter that selects no test passes in gtest; here it fails.
      FAIL_REGULAR_EXPRESSION "\\[==========\\] 0 tests from")
  endforeach()
endfunction()

# Each suite's entries check their own set: the check is built into every
# suite they run (test_ui has it among its own sources).
foreach(_suite ${qd_text_fit_suites})
  if(TARGET test_${_suite} AND NOT _suite STREQUAL "ui")
    target_sources(test_${_suite} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ui/font_set_test.cpp)
  endif()
endforeach()

qd_font_set(minimal
  DIRS ${_dejavu}
  ACCEPT ${_core_files}
  REQUIRED ${_core_files}
  FAMILIES "DejaVu Sans" "DejaVu Sans Mono"
  LACKS "DejaVu Sans Condensed" "Nimbus Sans" "Liberation Sans" "Noto Sans")
set(_accept_desktop ${_desktop_dirs})
list(TRANSFORM _accept_desktop APPEND "/*")
qd_font_set(desktop
  DIRS ${_desktop_dirs}
  ACCEPT ${_accept_desktop}
  REQUIRED ${_dejavu}/DejaVuSans.ttf ${_dejavu}/DejaVuSansCondensed.ttf
           /usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf
           /usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf
           /usr/share/fonts/truetype/noto/NotoSans-Regular.ttf
  FAMILIES "DejaVu Sans" "DejaVu Sans Mono" "Nimbus Sans" "Liberation Sans" "Noto Sans"
  HINTSTYLE hintfull)
