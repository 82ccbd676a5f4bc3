#include "internal/tls/tls.h"

namespace tls {
base::Result<ContextPtr> NewBrokerContext(const BrokerOptions&) {
  return base::Fail("create TLS config from URI: TLS layer not built");
}
base::Status PrepareConnection(SSL*, std::string_view) { return base::Fail("TLS layer not built"); }
base::Status ApplyClientPolicy(SSL_CTX*) { return base::Fail("TLS layer not built"); }
}  // namespace tls
