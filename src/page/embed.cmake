# Turns the page document and the two theme blocks into C++ constants.
#
#   cmake -DSRC_DIR=<src/page> -DOUT=<generated .cpp> -P embed.cmake
#
# page.html     the page template. Its marker line <!--#theme-head--> becomes
#               the byte 0x01 (alone on its line, right after the title line,
#               before the page's style element); the marker <!--#theme-body-->
#               in front of </body> becomes the byte 0x02 (right after the
#               closing script tag and its line feed).
# theme-head.html  a script element and a style element. It is written into
#               the document head, where it may hold no line feed except the
#               one between the two elements: each element is joined into one
#               line (leading indentation dropped, line breaks become blanks),
#               so its script uses block comments only.
# theme-body.html  two script elements, each followed by a line feed; taken
#               as it is.
# refusal.html  the page a browser gets when it lacks the node password. It
#               holds no script; its marker line <!--#theme-style--> becomes
#               the style element of theme-head.html, so that it has the
#               page's palette and base rules. The result is one constant,
#               written as it stands.
#
# Every file may hold printable ASCII and line feeds only; anything else, or
# a marker missing, doubled or out of place, stops the build.

cmake_minimum_required(VERSION 3.20)

function(embed_fail file what)
  message(FATAL_ERROR "embed: ${file}: ${what}")
endfunction()

# Reads `file` into `var`, refusing anything but printable ASCII and LF.
function(embed_read file var)
  file(READ "${SRC_DIR}/${file}" text)
  string(REGEX MATCH "[^\n -~]" bad "${text}")
  if(NOT bad STREQUAL "")
    string(HEX "${bad}" bad_hex)
    embed_fail("${file}" "holds the byte 0x${bad_hex}; only printable ASCII and line feeds are allowed")
  endif()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

# Number of times `needle` occurs in `text`.
function(embed_count text needle var)
  set(n 0)
  string(LENGTH "${needle}" step)
  string(FIND "${text}" "${needle}" at)
  while(at GREATER -1)
    math(EXPR n "${n} + 1")
    math(EXPR at "${at} + ${step}")
    string(SUBSTRING "${text}" ${at} -1 text)
    string(FIND "${text}" "${needle}" at)
  endwhile()
  set(${var} ${n} PARENT_SCOPE)
endfunction()

# Appends `text` as a NUL-terminated char array named `name` to `out_var`.
function(embed_array text name out_var)
  string(HEX "${text}" hex)
  string(LENGTH "${text}" len)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line keeps the generated file readable in a debugger
  # (CMake's regular expressions have no {n}).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
  set(code "${${out_var}}")
  string(APPEND code "// ${len} bytes and the terminating NUL.\n")
  string(APPEND code "extern const char ${name}[] = {\n  ${bytes}0x00};\n\n")
  set(${out_var} "${code}" PARENT_SCOPE)
endfunction()

# ---- The page template ------------------------------------------------------

set(HEAD_MARKER "<!--#theme-head-->")
set(BODY_MARKER "<!--#theme-body-->")
embed_read(page.html page)

foreach(marker IN ITEMS "${HEAD_MARKER}" "${BODY_MARKER}")
  embed_count("${page}" "${marker}" n)
  if(NOT n EQUAL 1)
    embed_fail(page.html "the marker ${marker} occurs ${n} times; it must occur once")
  endif()
endforeach()
string(FIND "${page}" "</title>\n${HEAD_MARKER}\n<style" at)
if(at EQUAL -1)
  embed_fail(page.html "${HEAD_MARKER} must stand alone on the line after the title and before the style element")
endif()
string(FIND "${page}" "</script>\n${BODY_MARKER}</body>\n</html>\n" at)
string(LENGTH "${page}" page_len)
string(LENGTH "</script>\n${BODY_MARKER}</body>\n</html>\n" tail_len)
math(EXPR want "${page_len} - ${tail_len}")
if(NOT at EQUAL want)
  embed_fail(page.html "the document must end with </script>, a line feed, ${BODY_MARKER}</body>, </html> and one line feed")
endif()
foreach(byte 1 2)
  string(ASCII ${byte} splice)
  string(FIND "${page}" "${splice}" at)
  if(NOT at EQUAL -1)
    embed_fail(page.html "holds a raw splice byte")
  endif()
endforeach()

string(ASCII 1 SPLICE_HEAD)
string(ASCII 2 SPLICE_BODY)
string(REPLACE "${HEAD_MARKER}" "${SPLICE_HEAD}" page "${page}")
string(REPLACE "${BODY_MARKER}" "${SPLICE_BODY}" page "${page}")

# ---- The theme head block ---------------------------------------------------

embed_read(theme-head.html head)
string(REGEX REPLACE "[ ]*\n[ \n]*" " " head "${head}")
string(STRIP "${head}" head)
string(REPLACE "</script> <style>" "</script>\n<style>" head "${head}")
embed_count("${head}" "\n" n)
embed_count("${head}" "<script" scripts)
embed_count("${head}" "<style" styles)
string(FIND "${head}" "<script>" script_at)
string(FIND "${head}" "</style>" style_end REVERSE)
string(LENGTH "${head}" head_len)
math(EXPR want "${head_len} - 8")
if(NOT n EQUAL 1 OR NOT scripts EQUAL 1 OR NOT styles EQUAL 1 OR NOT script_at EQUAL 0 OR NOT style_end EQUAL want)
  embed_fail(theme-head.html "must be one script element followed by one style element")
endif()
if(head MATCHES "[^:\"']//")
  embed_fail(theme-head.html "a // comment would swallow the rest of the joined script; use /* */")
endif()

# ---- The theme body block ---------------------------------------------------

embed_read(theme-body.html body)
embed_count("${body}" "<script>" scripts)
embed_count("${body}" "</script>\n" ends)
string(FIND "${body}" "<script>" script_at)
string(LENGTH "${body}" body_len)
string(FIND "${body}" "</script>\n" last_end REVERSE)
math(EXPR want "${body_len} - 10")
if(NOT scripts EQUAL 2 OR NOT ends EQUAL 2 OR NOT script_at EQUAL 0 OR NOT last_end EQUAL want)
  embed_fail(theme-body.html "must be two script elements, each followed by one line feed")
endif()

# ---- The refusal page ------------------------------------------------------

set(STYLE_MARKER "<!--#theme-style-->")
embed_read(refusal.html refusal)
embed_count("${refusal}" "${STYLE_MARKER}" n)
if(NOT n EQUAL 1)
  embed_fail(refusal.html "the marker ${STYLE_MARKER} occurs ${n} times; it must occur once")
endif()
string(TOLOWER "${refusal}" refusal_lower)
string(FIND "${refusal_lower}" "<script" at)
if(NOT at EQUAL -1)
  embed_fail(refusal.html "holds a script element; the refusal page runs no script")
endif()
string(FIND "${head}" "\n<style>" at)
math(EXPR at "${at} + 1")
string(SUBSTRING "${head}" ${at} -1 head_style)
string(REPLACE "${STYLE_MARKER}" "${head_style}" refusal "${refusal}")

# ---- Output -----------------------------------------------------------------

set(code "// Generated by src/page/embed.cmake from src/page/*.html. Do not edit.\n\n")
embed_array("${page}" PAGE_TEMPLATE code)
embed_array("${head}" THEME_HEAD code)
embed_array("${body}" THEME_BODY code)
embed_array("${refusal}" REFUSAL_PAGE code)

# Rewrite only on change, so an unrelated rebuild does not recompile it.
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL code)
  file(WRITE "${OUT}" "${code}")
endif()
