# What `cmake --install` puts into the prefix on Windows, and the bundle made
# of it: alertmail.dll (with its version resource), the C header and the
# Windows guide, as README.txt. Not the stand-in KALDRA.dll: the DLL imports
# the agent's own policy library, and a stand-in beside it would replace it.
#
# The bundle: `cpack --preset windows` (scripts/windows-bundle.sh) zips the
# same files into build/windows/alertmail-VERSION-win32.zip, under a folder
# of that name.
# The DLL alone: hosts find the operations with GetProcAddress, so the import
# library stays out.
install(TARGETS alertmail RUNTIME DESTINATION . ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL)
install(FILES include/alertmail/extension.h DESTINATION include/alertmail)
install(FILES docs/windows.md DESTINATION . RENAME README.txt)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME alertmail)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME alertmail-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Without the debugging information of the RelWithDebInfo build.
set(CPACK_STRIP_FILES ON)
include(CPack)
