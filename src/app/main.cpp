// tarnwick: reads the settings, starts the server, and stops it on SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/appliance.h"
#include "app/config.h"
#include "app/probe.h"
#include "http/heap.h"
#include "http/log.h"

namespace tarnwick {

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void report(const Appliance::Failure& failure) {
  if (failure.what.empty()) {
    http::writeStderr(failure.text);
  } else {
    http::logLine(failure.what + ": " + failure.text);
  }
}

int run(int argc, char** argv) {
  // A health probe of a running server, not a server: nothing of the server's start-up runs.
  if (argc >= 2 && std::string(argv[1]) == "probe") {
    return runProbe(std::vector<std::string>(argv + 2, argv + argc), env);
  }
  Config config;
  std::string error;
  std::vector<std::string> args(argv + 1, argv + argc);
  ConfigOutcome outcome;
  try {
    outcome = parseConfig(args, env, systemRandom, &config, &error);
  } catch (const std::exception& e) {
    outcome = ConfigOutcome::Error;
    error = e.what();
  }
  switch (outcome) {
    case ConfigOutcome::Help:
      std::cout << usageText();
      return 0;
    case ConfigOutcome::Version:
      std::cout << versionText();
      return 0;
    case ConfigOutcome::Error:
      http::writeStderr("tarnwick: " + error);
      // This run never starts: a ready file an earlier one left must not pass for it.
      if (!config.readyFile.empty()) std::remove(config.readyFile.c_str());
      return 2;
    case ConfigOutcome::Run:
      break;
  }

  // SIGINT and SIGTERM are taken by sigtimedwait below. Blocked before any thread exists, they
  // stay blocked in every thread the server makes, so none of them is interrupted by one.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const bool failOnNotes = config.failOnNotes;
  // This process is the server's own, so the server sets how its heap gives memory back (the
  // library leaves that to its host).
  http::tuneProcessMemory();
  Appliance server(std::move(config));
  if (std::optional<Appliance::Failure> failure = server.start()) {
    report(*failure);
    return failure->exitStatus;
  }
  for (;;) {
    const timespec tick{0, 0};
    if (sigtimedwait(&stopSignals, nullptr, &tick) > 0) break;
    // A listener that stops accepting for good leaves the mock of no use: end at once.
    if (std::optional<Appliance::Failure> failure =
            server.waitForFailure(std::chrono::milliseconds(50))) {
      report(*failure);
      server.stop(std::chrono::milliseconds(0));
      return failure->exitStatus;
    }
  }

  // A second signal ends the process at once, whatever the stop is still waiting for.
  std::thread([stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    std::_Exit(128 + sig);
  }).detach();
  server.stop(std::chrono::seconds(5));
  http::logLine("tarnwick stopped");
  // A CI run that asked for it fails when the client leaned on what only a mock accepts,
  // with the summary of the whole run (resets notwithstanding) for its log.
  if (failOnNotes && server.notes() && server.notes()->madeInRun() > 0) {
    http::writeStderr(server.notes()->runReport());
    return 3;
  }
  return 0;
}

}  // namespace

}  // namespace tarnwick

int main(int argc, char** argv) { return tarnwick::run(argc, argv); }
