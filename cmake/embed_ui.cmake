# Writes a C++ source that holds the dashboard's files as byte arrays (kDashboardAssets, as
# src/companion/dashboard.h declares them), so that the binary serves its page with nothing
# beside it.
#   cmake -DUI_DIR=dir -DUI_FILES="index.html;dashboard.css;dashboard.js;favicon.svg" -DOUT=file.cpp -P embed_ui.cmake
# The output is replaced only when its text changes, so an unchanged ui/ rebuilds nothing.
set(text "// Generated from ui/ by cmake/embed_ui.cmake at build time; edit the files in ui/.\n")
string(APPEND text "#include \"companion/dashboard.h\"\n\nnamespace tarnwick {\nnamespace {\n")
set(table "")
set(i 0)
foreach(name IN LISTS UI_FILES)
  file(READ "${UI_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  # Two hex digits per byte become "0xNN,", sixteen bytes to a line (CMake's expressions
  # have no counted repetition, so the line's pattern is spelled out).
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  # An empty file still needs one element: a C++ array cannot be empty.
  string(APPEND text "const unsigned char file${i}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${name}\", file${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND text "}  // namespace\n\nconst DashboardAsset kDashboardAssets[] = {\n${table}};\n")
string(APPEND text "const std::size_t kDashboardAssetCount = ${i};\n\n}  // namespace tarnwick\n")
file(CONFIGURE OUTPUT "${OUT}" CONTENT "${text}" @ONLY)
