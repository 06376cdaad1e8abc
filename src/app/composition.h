#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/app_helpers.h"

namespace veltrane {

class HttpClient;

// What a program built on the composition root may set before the
// application starts; the shipped program sets nothing. (The benchmarks run
// the application against a TLS stand-in whose certificate only their
// client and web engine trust; tests give the address of their stand-in
// site.)
struct ProgramSetup {
  std::function<void(HttpClient&)> prepareHttp;
  // Runs once the web engine's data folders are set, before the first view.
  std::function<void()> prepareWebEngine;
  // The site the application shows and trusts, and its version texts.
  AppIdentity identity = AppIdentity::fromBuild();
};

// Wires the real platform and services together and runs the application.
int runApplication(const std::vector<std::string>& arguments, const ProgramSetup& setup = {});

// The program's entry: a usage error (status 2) for an unknown option, the
// answers to --help and --version, the updater self-check for an exact
// "--check-updater" argument, else the application.
int programMain(const std::vector<std::string>& arguments, const ProgramSetup& setup = {});

}  // namespace veltrane
