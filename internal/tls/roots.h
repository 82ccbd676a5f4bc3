// Inside the tls layer and its test hook only: the process-wide store of
// trusted roots that stands for the system's.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tls::detail {

// The system's trusted roots, loaded on first use and kept for the process.
// The caller owns one reference to the returned store.
base::Result<X509_STORE*> SystemRoots();

// Replaces what SystemRoots() returns from now on (takes one reference);
// nullptr goes back to the system's roots, reloaded on next use.
void ReplaceSystemRoots(X509_STORE* store);

// A store whose roots are every certificate in `pem` (none when it has none).
base::Result<X509_STORE*> StoreFromPem(std::string_view pem);

// The whole file, or "open <path>: <reason>" / "read <path>: <reason>".
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace tls::detail
