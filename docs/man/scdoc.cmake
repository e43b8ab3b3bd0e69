# SPDX-License-Identifier: GPL-2.0-or-later
# cmake -DSCDOC=... -DIN=page.scd -DOUT=page.8 -P scdoc.cmake
#
# Renders one manual page with scdoc and turns off hyphenation and
# justification, so that property and program names are never split across
# lines.
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_VARIABLE page
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "scdoc ${IN}: ${err}")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n.ad l\n" page "${page}")
file(WRITE ${OUT} "${page}")
