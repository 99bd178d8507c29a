// A throwaway certificate authority and a server certificate for localhost
// and 127.0.0.1, made with OpenSSL for a test's TLS server. The keys are
// new on every call and never leave the test.
#pragma once

#include <string>

#include "base/error.h"

namespace keplo::fakes {

struct TestPKI {
  std::string caCertPem;
  std::string leafCertPem;
  std::string leafKeyPem;
};

Result<TestPKI> MakeTestPKI();

}  // namespace keplo::fakes
