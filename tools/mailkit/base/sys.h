// The tools' part of the platform that is not I/O: loading a shared library
// and the folder of the running program. (Sockets and their waits are in
// io.h.) Only sys_posix.cc includes OS headers for these.
//
// Every function may be called from several threads at once.
#ifndef ALERTMAIL_TOOLS_MAILKIT_SYS_H
#define ALERTMAIL_TOOLS_MAILKIT_SYS_H

#include <string>

namespace mailkit {

// Loads a shared library by path (or, without a folder in it, through the
// system's library search). Null and a readable reason in *error on failure.
void* OpenLibrary(const std::string& path, std::string* error);
// Loads a module of the program's own by its absolute `path`, as
// OpenLibrary does, once the file is seen to be the installer's: a regular
// file owned by root or by this process's user that others may not write,
// in a folder that others may not change (not writable by them, or with the
// sticky bit). So a copy of the program in a folder every user can write
// into (/tmp) runs no one else's code as a module. Null and a readable
// reason in *error otherwise ("... does not exist", "... is writable by
// every user").
void* OpenOwnModule(const std::string& path, std::string* error);
// The address of an exported symbol, or null.
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);
// The folder of the running program (no trailing separator); empty when the
// system cannot tell.
std::string ProgramDirectory();

// Opens /dev/null in place of a standard stream (input, output, error) the
// program was started without, so that no file or socket it opens later
// takes that number and receives what is printed for the user. Call first
// thing in main.
void EnsureStandardStreams();

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_SYS_H
