// For tests only: lets a test trust its own throwaway CA where the process
// would use the system's roots. Production code never links this.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace tls::testing {

// From now on the certificates in `pem_path` stand in for the system's
// trusted roots (ApplyClientPolicy and a broker URL without `cacertfile`).
// The check itself stays on. Fails when the file cannot be read or holds no
// certificate.
base::Status TrustRootsForTesting(const std::string& pem_path);

// Back to the system's trusted roots, read afresh on next use.
void ResetTrustedRootsForTesting();

}  // namespace tls::testing
