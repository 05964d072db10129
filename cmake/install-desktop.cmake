# Runs at install time (install(CODE) in CMakeLists.txt), when the prefix is
# known, with PENVIK_ENTRY_SOURCE, PENVIK_APP_ID, PENVIK_BINDIR and
# PENVIK_DATADIR set.
#
# The desktop entry names the program as a launcher can find it: by its name
# where the prefix's bin folder is on the PATH every session starts with, by
# its full path anywhere else (~/.local, /opt/penvik), so that the entry works
# before the next login. An install into the live system (no DESTDIR) then
# brings the prefix's desktop database and icon cache up to date, so that the
# entry's MIME types and the icon are known at once.

set(prefix "${CMAKE_INSTALL_PREFIX}")
set(bin "${prefix}/${PENVIK_BINDIR}")
set(share "${prefix}/${PENVIK_DATADIR}")

# The PATH of a fresh session on Debian (login.defs, systemd's default).
set(standard_path /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin /usr/local/games /usr/games)
list(FIND standard_path "${bin}" on_path)
if(on_path GREATER -1)
  set(program "penvik")
else()
  set(program "${bin}/penvik")
  if(program MATCHES "[\n\r\t]")
    message(FATAL_ERROR "The prefix ${prefix} cannot be named in a desktop entry")
  endif()
  # An Exec argument with a reserved character goes in double quotes, with
  # " ` $ \ escaped by a backslash; % is doubled; then the key file's own
  # escape doubles every backslash.
  if(program MATCHES "[] \"'\\\\><~|&;$*?#()`%[]")
    string(REPLACE "\\" "\\\\" program "${program}")
    string(REPLACE "\"" "\\\"" program "${program}")
    string(REPLACE "`" "\\`" program "${program}")
    string(REPLACE "$" "\\$" program "${program}")
    string(REPLACE "%" "%%" program "${program}")
    set(program "\"${program}\"")
    string(REPLACE "\\" "\\\\" program "${program}")
  endif()
endif()

file(READ "${PENVIK_ENTRY_SOURCE}" entry)
string(REPLACE "\nExec=penvik " "\nExec=${program} " entry "${entry}")
# Every Exec line names the program; one that did not would start another.
string(REGEX MATCHALL "(^|\n)Exec=[^\n]*" exec_lines "${entry}")
foreach(line IN LISTS exec_lines)
  string(STRIP "${line}" line)
  string(LENGTH "Exec=${program}" head_length)
  string(SUBSTRING "${line}" 0 ${head_length} head)
  if(NOT head STREQUAL "Exec=${program}")
    message(FATAL_ERROR "desktop entry: ${line} does not start the program")
  endif()
endforeach()

set(target "$ENV{DESTDIR}${share}/applications/${PENVIK_APP_ID}.desktop")
message(STATUS "Installing: ${target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${share}/applications")
file(WRITE "${target}" "${entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(PENVIK_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(PENVIK_UPDATE_DESKTOP_DATABASE)
    message(STATUS "Updating the desktop database of ${share}/applications")
    execute_process(COMMAND "${PENVIK_UPDATE_DESKTOP_DATABASE}" -q "${share}/applications")
  endif()
  find_program(PENVIK_UPDATE_ICON_CACHE gtk-update-icon-cache)
  if(PENVIK_UPDATE_ICON_CACHE)
    message(STATUS "Updating the icon cache of ${share}/icons/hicolor")
    # A prefix's hicolor folder has no index.theme of its own (the system's
    # applies), hence --ignore-theme-index.
    execute_process(COMMAND "${PENVIK_UPDATE_ICON_CACHE}" -q -f -t "${share}/icons/hicolor")
  endif()
endif()
