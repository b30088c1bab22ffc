// The tools' side of the TLS module (tls_module.h): found and loaded the
// first time a call needs it, then every TLS call of tls.h goes to its table.
//
// The module is looked for in the program's own folders only, never in a
// place the environment or another input names: beside the program in its
// build folder, and in the private folder of the installed tree
// (MAILKIT_TLS_MODULE_FROM_BINDIR, seen from the program's folder, e.g.
// "../lib/x86_64-linux-gnu/alertmail").
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "mailkit/base/sys.h"
#include "mailkit/net/tls.h"
#include "mailkit/net/tls_module.h"

#ifndef MAILKIT_TLS_MODULE_FROM_BINDIR
#error "the build gives MAILKIT_TLS_MODULE_FROM_BINDIR, the module's folder seen from the program's"
#endif

// Defined in tls.cc: absent here unless the program links that code itself
// (then the reference is that code; hidden, it is never bound to a module's).
extern "C" {
const mailkit::TlsModule* mailkit_tls_module(const char* interface) __attribute__((weak, visibility("hidden")));
}

namespace mailkit {

namespace {

struct LoadedModule {
  const TlsModule* table = nullptr;
  std::string error;  // why there is none
};

// Where the module may be, most likely first: the installed tree's private
// folder, then beside the program (the build folder). Empty when the
// program's folder is not known.
std::vector<std::string> ModuleCandidates() {
  const std::string folder = ProgramDirectory();
  if (folder.empty()) return {};
  const std::filesystem::path program(folder);
  return {(program / MAILKIT_TLS_MODULE_FROM_BINDIR / kTlsModuleFile).lexically_normal().string(),
          (program / kTlsModuleFile).string()};
}

// The table of the module at `path`; null and *error when it cannot be
// loaded or is of another build.
const TlsModule* OpenModule(const std::string& path, std::string* error) {
  void* module = OpenOwnModule(path, error);
  if (module == nullptr) return nullptr;
  const auto factory = reinterpret_cast<TlsModuleFactory>(LibrarySymbol(module, kTlsModuleExport));
  const TlsModule* table = factory != nullptr ? factory(kTlsModuleInterface) : nullptr;
  if (table == nullptr) {
    // Nothing of it ran beyond its own constructors: it may go again.
    CloseLibrary(module);
    *error = path + " is not this program's TLS module (another build, or another file)";
  }
  return table;
}

LoadedModule Load() {
  LoadedModule loaded;
  if (mailkit_tls_module != nullptr) {
    loaded.table = mailkit_tls_module(kTlsModuleInterface);
    if (loaded.table == nullptr) loaded.error = "the TLS code linked into the program is of another build";
    return loaded;
  }
  std::string reasons;
  for (const std::string& candidate : ModuleCandidates()) {
    std::string reason;
    loaded.table = OpenModule(candidate, &reason);
    if (loaded.table != nullptr) return loaded;
    reasons += (reasons.empty() ? "" : "; ") + reason;
  }
  loaded.error = "TLS is not available: the TLS module cannot be loaded (" +
                 (reasons.empty() ? std::string("the program's folder is not known") : reasons) + ")";
  return loaded;
}

// The module, loaded by the first caller; null and *error (kUnavailable)
// when it cannot be, on every call.
const TlsModule* Module(TlsError* error) {
  static const LoadedModule loaded = Load();
  if (loaded.table == nullptr) *error = {TlsFailure::kUnavailable, loaded.error};
  return loaded.table;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::Create(const TlsSettings& settings, TlsError* error) {
  *error = TlsError();
  const TlsModule* module = Module(error);
  return module != nullptr ? module->createContext(settings, error) : nullptr;
}

std::shared_future<TlsContextResult> CreateTlsContextLater(const TlsSettings& settings) {
  return std::async(std::launch::deferred, [settings] {
           TlsContextResult result;
           result.context = TlsContext::Create(settings, &result.error);
           return result;
         }).share();
}

std::unique_ptr<TlsStream> TlsStream::Handshake(Socket s, std::shared_ptr<TlsContext> context,
                                                const std::string& serverName, Deadline deadline,
                                                TlsError* error) {
  *error = TlsError();
  // A context was made, so the module is there.
  const TlsModule* module = context ? Module(error) : nullptr;
  if (module == nullptr) {
    PlainStream closing(s);
    if (error->kind == TlsFailure::kNone) *error = {TlsFailure::kSetup, "no TLS context to connect with"};
    return nullptr;
  }
  return module->handshake(s, std::move(context), serverName, deadline, error);
}

bool ServerSpeaksTls(Socket s, Deadline deadline) {
  TlsError error;
  const TlsModule* module = Module(&error);
  if (module == nullptr) {
    PlainStream closing(s);
    return false;
  }
  return module->serverSpeaksTls(s, deadline);
}

bool TlsAppendBase64(std::string_view bytes, std::string* out) {
  TlsError error;
  const TlsModule* module = Module(&error);
  if (module == nullptr) return false;
  module->appendBase64(bytes, out);
  return true;
}

}  // namespace mailkit
