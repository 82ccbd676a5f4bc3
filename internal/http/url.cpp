#include "internal/http/url.h"

#include <openssl/evp.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <idn2.h>
#endif

#include "internal/base/format.h"

namespace http {

base::Result<std::string> ToASCIIName(const std::string& name) {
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
  char* ascii = nullptr;
  const int rc = idn2_to_ascii_8z(name.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return base::Fail(std::string("idna: ") + idn2_strerror(rc));
  std::string out(ascii);
  idn2_free(ascii);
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
