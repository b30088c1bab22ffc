#include "inputs/domain_names.h"

#include <iconv.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "mailkit/base/sys.h"
#include "mailkit/base/text.h"

namespace alertmail_send {

namespace {

// libidn2, loaded the first time a domain is not ASCII (most runs never
// have one, and the library with libunistring would cost every run's start
// its loading): by its soname, as the loader would find it for a program
// linked to it.
struct Idn2 {
  decltype(&idn2_to_ascii_8z) toAscii = nullptr;
  decltype(&idn2_free) release = nullptr;
  decltype(&idn2_strerror) describe = nullptr;
  std::string error;  // why it could not be loaded
};

const Idn2& LoadedIdn2() {
  static const Idn2 loaded = [] {
    Idn2 idn2;
    void* library = mailkit::OpenLibrary("libidn2.so.0", &idn2.error);
    if (library == nullptr) return idn2;
    idn2.toAscii = reinterpret_cast<decltype(&idn2_to_ascii_8z)>(mailkit::LibrarySymbol(library, "idn2_to_ascii_8z"));
    idn2.release = reinterpret_cast<decltype(&idn2_free)>(mailkit::LibrarySymbol(library, "idn2_free"));
    idn2.describe = reinterpret_cast<decltype(&idn2_strerror)>(mailkit::LibrarySymbol(library, "idn2_strerror"));
    if (idn2.toAscii == nullptr || idn2.release == nullptr || idn2.describe == nullptr) {
      idn2 = Idn2();
      idn2.error = "libidn2.so.0 lacks idn2_to_ascii_8z, idn2_free or idn2_strerror";
    }
    return idn2;
  }();
  return loaded;
}

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsUtf8CodeSet(const std::string& codeSet) { return codeSet == "UTF-8" || codeSet == "utf-8" || codeSet == "utf8"; }

// The text in `codeSet` as UTF-8. false when iconv does not know the code
// set or the text is not in it.
bool IsUtf8(const std::string& text) {
  uint32_t codePoint = 0;
  for (size_t at = 0, length = 0; at < text.size(); at += length) {
    length = mailkit::Utf8Sequence(text, at, &codePoint);
    if (length == 0) return false;
  }
  return true;
}

bool ToUtf8(const std::string& text, const std::string& codeSet, std::string* utf8) {
  if (IsUtf8CodeSet(codeSet)) {
    *utf8 = text;
    return IsUtf8(text);
  }
  const iconv_t opened = iconv_open("UTF-8", codeSet.c_str());
  if (opened == reinterpret_cast<iconv_t>(-1)) return false;
  const std::unique_ptr<void, int (*)(iconv_t)> converter(opened, iconv_close);
  std::string in = text;
  char* inAt = &in[0];
  size_t inLeft = in.size();
  // A character takes at most 4 bytes of UTF-8; each byte of the text is at least part of one.
  std::string out(in.size() * 4 + 4, '\0');
  char* outAt = &out[0];
  size_t outLeft = out.size();
  if (iconv(opened, &inAt, &inLeft, &outAt, &outLeft) == static_cast<size_t>(-1) ||
      iconv(opened, nullptr, nullptr, &outAt, &outLeft) == static_cast<size_t>(-1)) {
    return false;
  }
  out.resize(out.size() - outLeft);
  *utf8 = out;
  return true;
}

// Labels of letters, digits and hyphens, none empty: what a domain in an
// SMTP command may be once it is converted.
bool IsLdhDomain(const std::string& domain) {
  size_t labelStart = 0;
  for (size_t i = 0; i <= domain.size(); ++i) {
    if (i == domain.size() || domain[i] == '.') {
      if (i == labelStart) return false;
      labelStart = i + 1;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(domain[i]);
    if (!(std::isalnum(c) || c == '-')) return false;
  }
  return true;
}

}  // namespace

bool WithDomainAsALabels(const std::string& address, std::string* converted, std::string* reason) {
  const size_t at = address.rfind('@');
  const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  if (IsAscii(domain)) {
    *converted = address;
    return true;
  }
  const std::string shown = "the domain \"" + domain + "\"";
  std::string utf8;
  if (!ToUtf8(domain, mailkit::TerminalCodeSet(), &utf8)) {
    *reason = shown + " is not in the locale's character set (" + mailkit::TerminalCodeSet() + ")";
    return false;
  }
  const Idn2& idn2 = LoadedIdn2();
  if (idn2.toAscii == nullptr) {
    *reason = shown + " cannot be written in A-labels: " + idn2.error;
    return false;
  }
  char* aLabels = nullptr;
  const int result = idn2.toAscii(utf8.c_str(), &aLabels, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, void (*)(void*)> held(aLabels, idn2.release);
  if (result != IDN2_OK) {
    *reason = shown + " cannot be written in A-labels (IDNA2008): " + idn2.describe(result);
    return false;
  }
  if (!IsLdhDomain(aLabels)) {
    *reason = shown + " becomes \"" + aLabels + "\" in A-labels, which is no domain name (letters, digits, hyphens "
              "and dots)";
    return false;
  }
  *converted = address.substr(0, at + 1) + aLabels;
  return true;
}

bool HasNonAsciiLocalPart(const std::string& address) {
  const size_t at = address.rfind('@');
  return !IsAscii(at == std::string::npos ? address : address.substr(0, at));
}

}  // namespace alertmail_send
