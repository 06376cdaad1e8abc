// The application as the tests' veltrane_under_test runs it (the site address
// of a local stand-in from VELTRANE_TEST_SITE_ADDRESS), against a stand-in
// that speaks TLS with a certificate made for the run: that certificate
// (VELTRANE_TEST_TRUST_ANCHORS, PEM) is the only one its HTTP client trusts,
// and its web views accept it from 127.0.0.1. Built for the benchmarks only;
// the program itself trusts the system's store and nothing else.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/composition.h"
#include "base/app_helpers.h"
#include "platform/linux/webkit_view.h"
#include "runtime/http_client.h"

int main(int argc, char** argv) {
  const char* site = std::getenv("VELTRANE_TEST_SITE_ADDRESS");
  const char* anchors = std::getenv("VELTRANE_TEST_TRUST_ANCHORS");
  if (!site || !*site || !anchors || !*anchors) {
    std::fputs("veltrane_over_tls needs VELTRANE_TEST_SITE_ADDRESS and VELTRANE_TEST_TRUST_ANCHORS\n", stderr);
    return 2;
  }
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
  // The views' own context, the one with the application's data folders.
  setup.prepareWebEngine = [anchorsFile] {
    if (!veltrane::platform::linux_gtk::WebKitView::allowCertificate(anchorsFile, "127.0.0.1")) {
      std::fprintf(stderr, "veltrane_over_tls: cannot read %s\n", anchorsFile.c_str());
      std::exit(2);
    }
  };
  return veltrane::programMain(std::vector<std::string>(argv, argv + argc), setup);
}
