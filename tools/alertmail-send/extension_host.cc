/*
 * Finds the alertmail library, binds its three entry points and wraps the calls to attach,
 * register and detach. LoadExtension goes through candidate paths until TryLoad has opened, bound
 * and attached one; only then is the handle set, and UnloadExtension goes by that handle to tell
 * whether there is something to detach. RegisterWithLibrary and PortArgument translate between the
 * library's buffers and port format and the program's own types.
 */
#include "extension_host.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kaldra.h"
#include "mailkit/base/sys.h"

namespace alertmail_send {

namespace {

template <typename Fn>
bool Bind(void* handle, const char* name, Fn* out, std::string* missing) {
  *out = reinterpret_cast<Fn>(mailkit::LibrarySymbol(handle, name));
  if (*out == nullptr) *missing += std::string(missing->empty() ? "" : ", ") + name;
  return *out != nullptr;
}

bool TryLoad(const std::string& path, LoadedExtension* out, std::string* error) {
  std::string reason;
  void* handle = mailkit::OpenLibrary(path, &reason);
  if (handle == nullptr) {
    *error = path + ": " + reason;
    return false;
  }
  std::string missing;
  bool bound = Bind(handle, "DllMain", &out->dllMain, &missing);
  // Bind stands left of && so that it runs even after an earlier miss, and the message names every
  // missing symbol.
  bound = Bind(handle, "RegisterExtension", &out->registerExtension, &missing) && bound;
  bound = Bind(handle, "SendExtentionAlert", &out->sendAlert, &missing) && bound;
  if (!bound) {
    mailkit::CloseLibrary(handle);
    *error = path + ": not an alertmail library (missing " + missing + ")";
    return false;
  }
  if (out->dllMain(handle, ALERTMAIL_PROCESS_ATTACH, nullptr) == 0) {
    // A refused attach gets no detach call, only the unload.
    mailkit::CloseLibrary(handle);
    *error = path + ": the library refused to load (it could not start its socket library)";
    return false;
  }
  out->handle = handle;
  out->path = path;
  return true;
}

}  // namespace

bool LoadExtension(const std::string& explicitPath, LoadedExtension* out, std::string* error) {
  std::vector<std::string> candidates;
  const char* fromEnvironment = std::getenv("ALERTMAIL_LIBRARY");
  // An explicit or environment path is the sole candidate: when it fails, no other place is tried.
  if (!explicitPath.empty()) {
    candidates.push_back(explicitPath);
  } else if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') {
    candidates.push_back(fromEnvironment);
  } else {
    std::string folder = mailkit::ProgramDirectory();
    std::error_code failure;
    for (const char* relative : {".", ALERTMAIL_LIBDIR_FROM_BINDIR}) {
      if (folder.empty()) break;
      std::filesystem::path path = std::filesystem::path(folder) / relative / ALERTMAIL_SONAME;
      // Absent files are skipped, so the final message gives reasons only for candidates that were
      // tried. The error_code overload reports a failing check without throwing.
      if (std::filesystem::exists(path, failure)) candidates.push_back(path.lexically_normal().string());
    }
    // Installed into the system's library folders.
    candidates.push_back(ALERTMAIL_SONAME);
  }
  std::string reasons;
  for (const std::string& candidate : candidates) {
    std::string reason;
    if (TryLoad(candidate, out, &reason)) return true;
    reasons += "\n  " + reason;
  }
  *error = "cannot load the alertmail library (give --library PATH or set ALERTMAIL_LIBRARY):" + reasons;
  return false;
}

void UnloadExtension(LoadedExtension* extension) {
  // Makes a second call do nothing, as the handle is cleared below.
  if (extension->handle == nullptr) return;
  extension->dllMain(extension->handle, ALERTMAIL_PROCESS_DETACH, nullptr);
  mailkit::CloseLibrary(extension->handle);
  extension->handle = nullptr;
}

Registration RegisterWithLibrary(const LoadedExtension& extension) {
  Registration registration;
  char version[64] = {};
  // The policy library writes at most KALDRA_POLICY_OID_CAPACITY bytes.
  char policyOid[KALDRA_POLICY_OID_CAPACITY + 1] = {};
  // One byte less than the buffer is offered, so the last zero stays as terminator when the
  // library keeps to that size.
  registration.status = extension.registerExtension(version, sizeof version - 1, policyOid, &registration.flag);
  if (ALERTMAIL_STATUS_SUCCEEDED(registration.status)) {
    registration.versionText = version;
    while (!registration.versionText.empty() && registration.versionText.back() == ' ') {
      registration.versionText.pop_back();
    }
    policyOid[KALDRA_POLICY_OID_CAPACITY] = '\0';
    registration.policyOid = policyOid;
  }
  return registration;
}

int32_t PortArgument(uint16_t hostOrderPort) {
  // The bytes as they go on the wire: high byte first.
  const unsigned char wire[2] = {static_cast<unsigned char>(hostOrderPort >> 8),
                                 static_cast<unsigned char>(hostOrderPort & 0xffu)};
  uint16_t value = 0;
  // Copying the bytes keeps their order in memory on any host: port 25 is 00 19, which a
  // little-endian machine reads as 6400. The result lies in 0 to 65535, so it never equals -1.
  std::memcpy(&value, wire, sizeof value);
  return value;
}

}  // namespace alertmail_send
