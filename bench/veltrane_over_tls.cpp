// The application as the tests' veltrane_under_test runs it (the site address
// of a local stand-in from VELTRANE_TEST_SITE_ADDRESS), against a stand-in
// that speaks TLS with a certificate made for the run: that certificate
// (VELTRANE_TEST_TRUST_ANCHORS, PEM) is the only one its HTTP client trusts,
// and the web engine allows it for 127.0.0.1. Built for the benchmarks only;
// the program itself trusts the system's store and nothing else.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/composition.h"
#include "base/app_helpers.h"
#include "runtime/http_client.h"

int main(int argc, char** argv) {
  const char* site = std::getenv("VELTRANE_TEST_SITE_ADDRESS");
  const char* anchors = std::getenv("VELTRANE_TEST_TRUST_ANCHORS");
  if (!site || !*site || !anchors || !*anchors) {
    std::fputs("veltrane_over_tls needs VELTRANE_TEST_SITE_ADDRESS and VELTRANE_TEST_TRUST_ANCHORS\n", stderr);
    return 2;
  }
  GError* error = nullptr;
  GTlsCertificate* certificate = g_tls_certificate_new_from_file(anchors, &error);
  if (!certificate) {
    std::fprintf(stderr, "veltrane_over_tls: cannot read %s\n", anchors);
    return 2;
  }
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), certificate, "127.0.0.1");
  g_object_unref(certificate);
  veltrane::AppIdentity identity = veltrane::AppIdentity::fromBuild();
  identity.siteAddress = site;
  veltrane::ProgramSetup setup;
  setup.identity = identity;
  std::string anchorsFile = anchors;
  setup.prepareHttp = [anchorsFile](veltrane::HttpClient& http) {
    if (!http.trustOnly(anchorsFile)) {
      std::fprintf(stderr, "veltrane_over_tls: cannot read %s\n", anchorsFile.c_str());
      std::exit(2);
    }
  };
  return veltrane::programMain(std::vector<std::string>(argv, argv + argc), setup);
}
