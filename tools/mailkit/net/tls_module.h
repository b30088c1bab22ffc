// The boundary between the tools and their TLS module: what tls.cc, the
// OpenSSL part, gives the rest of the kit (tls.h says what each call does).
//
// The module (alertmail-send-tls.so) exports one function with C linkage,
// mailkit_tls_module, which hands out a table of these calls when the caller
// was built with the same interface (kTlsModuleInterface: the table's
// layout, the version of the build and the compiler), and null otherwise, so
// that a program never calls into a module of another build. The calls pass
// C++ types, which is sound because the program and the module are always
// built together, by one compiler, and share the one C++ runtime
// (libstdc++.so) of the process. None of them throws on purpose.
//
// The module is loaded into the program with RTLD_NOW | RTLD_LOCAL from the
// program's own folders only (tls_loader.cc) and is never unloaded: the
// contexts and streams it made keep their code there.
#ifndef ALERTMAIL_TOOLS_MAILKIT_TLS_MODULE_H
#define ALERTMAIL_TOOLS_MAILKIT_TLS_MODULE_H

#include <memory>
#include <string>
#include <string_view>

#include "mailkit/io/io.h"
#include "mailkit/net/tls.h"

#ifndef MAILKIT_BUILD_VERSION
#error "the build gives MAILKIT_BUILD_VERSION (the project's version) to the module and its loader alike"
#endif

namespace mailkit {

struct TlsModule {
  std::shared_ptr<TlsContext> (*createContext)(const TlsSettings& settings, TlsError* error);
  // REQUIRES: `context` was made by this module's createContext.
  std::unique_ptr<TlsStream> (*handshake)(Socket s, std::shared_ptr<TlsContext> context,
                                          const std::string& serverName, Deadline deadline, TlsError* error);
  bool (*serverSpeaksTls)(Socket s, Deadline deadline);
  void (*appendBase64)(std::string_view bytes, std::string* out);
};

// Changes whenever TlsModule or the types it passes change (the number), and
// with every version and compiler.
inline constexpr const char kTlsModuleInterface[] = "mailkit TLS module 2, " MAILKIT_BUILD_VERSION ", " __VERSION__;

// The module's file name, and its one export: extern "C" const
// mailkit::TlsModule* mailkit_tls_module(const char* interface), the table
// when `interface` is the module's kTlsModuleInterface, else null. (tls.cc
// defines it, exported; the loader declares it weak, to find it in a
// program that links tls.cc.)
inline constexpr const char kTlsModuleFile[] = "alertmail-send-tls.so";
inline constexpr const char kTlsModuleExport[] = "mailkit_tls_module";
using TlsModuleFactory = const TlsModule* (*)(const char* interface);

}  // namespace mailkit

#endif  // ALERTMAIL_TOOLS_MAILKIT_TLS_MODULE_H
