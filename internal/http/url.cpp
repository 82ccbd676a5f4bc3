#include "internal/http/url.h"

#include <openssl/evp.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <idn2.h>
#endif

#include "internal/base/format.h"

namespace http {
namespace {

bool IsLowerLDH(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

#ifndef _WIN32
// libidn2 is opened at the first host name that is not its own ASCII form:
// a copy that only ever meets IP addresses and plain lower-case names (most
// do) spares the pages of libidn2 and libunistring, about 0.2 MiB resident.
struct Idn2 {
  decltype(&idn2_to_ascii_8z) to_ascii = nullptr;
  decltype(&idn2_strerror) error_text = nullptr;
  decltype(&idn2_free) release = nullptr;
  std::string failure;  // why it could not be opened
};

const Idn2& OpenIdn2() {
  static const Idn2 lib = [] {
    Idn2 out;
    void* handle = dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = dlerror();
      out.failure = why != nullptr ? why : "libidn2.so.0 cannot be opened";
      return out;
    }
    out.to_ascii = reinterpret_cast<decltype(&idn2_to_ascii_8z)>(dlsym(handle, "idn2_to_ascii_8z"));
    out.error_text = reinterpret_cast<decltype(&idn2_strerror)>(dlsym(handle, "idn2_strerror"));
    out.release = reinterpret_cast<decltype(&idn2_free)>(dlsym(handle, "idn2_free"));
    if (out.to_ascii == nullptr || out.error_text == nullptr || out.release == nullptr) {
      out.failure = "libidn2.so.0 lacks idn2_to_ascii_8z, idn2_strerror or idn2_free";
    }
    return out;
  }();
  return lib;
}
#endif

}  // namespace

bool IsOwnASCIIForm(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // "ab--" is reserved for encoded labels (xn--), which IDNA checks.
    if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;
    for (char c : label) {
      if (!IsLowerLDH(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

base::Result<std::string> ToASCIIName(const std::string& name) {
  if (IsOwnASCIIForm(name)) return name;
#ifdef _WIN32
  const int wide_length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                              static_cast<int>(name.size()), nullptr, 0);
  if (wide_length <= 0) return base::Fail("idna: invalid UTF-8 in host name");
  std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), wide_length);
  wchar_t ascii[256];
  const int length = IdnToAscii(0, wide.data(), wide_length, ascii, 256);
  if (length <= 0) return base::Fail("idna: host name " + base::Quote(name) + " has no ASCII form");
  std::string out;
  for (int i = 0; i < length; ++i) out += static_cast<char>(ascii[i]);
  return out;
#else
  const Idn2& idn2 = OpenIdn2();
  if (!idn2.failure.empty()) return base::Fail("idna: " + idn2.failure);
  char* ascii = nullptr;
  const int rc = idn2.to_ascii(name.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return base::Fail(std::string("idna: ") + idn2.error_text(rc));
  std::string out(ascii);
  idn2.release(ascii);
  return out;
#endif
}

std::string BasicCredentials(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain += user;
  plain += ':';
  plain += password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace http
