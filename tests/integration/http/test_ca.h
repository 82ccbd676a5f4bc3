// A fixture for the client's https tests: the test CA is trusted for the
// test's length, and the usual server credential is at hand.
#pragma once

#include <gtest/gtest.h>

#include "internal/tls/testing.h"
#include "tests/support/http/test_server.h"
#include "tests/support/tls/test_pki.h"

namespace http::exchange_testing {

class TrustsTheTestCA : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tls::testing::TrustRootsForTesting(pki().ca_file())); }
  void TearDown() override { tls::testing::ResetTrustedRootsForTesting(); }

  static const tls_testing::TestPki& pki() { return tls_testing::TestPki::Shared(); }
  static http_testing::TLSCredential credential() { return {pki().server().cert_file, pki().server().key_file}; }
};

}  // namespace http::exchange_testing
