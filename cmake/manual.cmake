# cmake -DMANDOC=... -DPAGE=man/NAME.S -DOUTPUT=NAME.html -DPAGES=NAME,... -P manual.cmake
#
# One manual page as HTML for the Windows download, where no man(1) reads
# them. A reference to a page that goes along (PAGES, the names without
# their sections, between commas) links to its file beside this one; any
# other, crashmail(1) or printf(3), stays plain text, as a link it would
# lead nowhere.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${MANDOC} -T html -O man=%N.html ${PAGE}
  OUTPUT_VARIABLE html RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mandoc failed on ${PAGE} (${status})")
endif()
string(REPLACE "," ";" PAGES "${PAGES}")
string(REGEX MATCHALL "<a class=\"Xr\" href=\"[^\"]*\\.html\">" links "${html}")
list(REMOVE_DUPLICATES links)
foreach(link IN LISTS links)
  string(REGEX REPLACE "^.* href=\"([^\"]*)\\.html\">$" "\\1" name "${link}")
  if(NOT name IN_LIST PAGES)
    string(REPLACE "${link}" "<a class=\"Xr\">" html "${html}")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${html}")
