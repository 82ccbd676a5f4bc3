#include "internal/tls/testing.h"

#include <openssl/x509.h>

#include "internal/base/format.h"
#include "internal/tls/roots.h"

namespace tls::testing {

base::Status TrustRootsForTesting(const std::string& pem_path) {
  auto pem = detail::ReadFile(pem_path);
  if (!pem) return base::Fail(pem.error());
  auto store = detail::StoreFromPem(*pem);
  if (!store) return base::Fail(store.error());
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(*store);
  if (objects == nullptr || sk_X509_OBJECT_num(objects) == 0) {
    X509_STORE_free(*store);
    return base::Fail(base::Errorf("no certificate in %s", pem_path));
  }
  detail::ReplaceSystemRoots(*store);
  return {};
}

void ResetTrustedRootsForTesting() { detail::ReplaceSystemRoots(nullptr); }

}  // namespace tls::testing
