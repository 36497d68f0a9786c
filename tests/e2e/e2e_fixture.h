// What the end-to-end fixtures share: the program booted with the module and awaited until the
// module reports itself started, a clean stop at the end of each test, commands run in the host
// that are expected to succeed, and the real parsers every document the module sends out is
// checked with.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "corvane_process.h"
#include "doc_parsers.h"

namespace e2e {

// Waits until the started program answers on its control socket and the module has logged that
// it started.
inline void await_module_started(corvane_process &host) {
  ASSERT_TRUE(host.wait_booted()) << host.output();
  ASSERT_TRUE(host.wait_for_log(kModuleStarted)) << host.output();
}

// Starts the program and waits for the module (call through ASSERT_NO_FATAL_FAILURE).
inline void boot_with_module(corvane_process &host) {
  ASSERT_TRUE(host.start());
  await_module_started(host);
}

// Stops the program if it still runs, expecting it to unload and exit cleanly.
inline void stop_cleanly(corvane_process &host) {
  if (host.running()) {
    EXPECT_EQ(host.stop(), 0) << host.output();
  }
}

// The output of one command run in the host, which is expected to succeed.
inline std::string checked_exec(const corvane_process &host, const std::string &command) {
  exec_result r = host.exec(command);
  EXPECT_EQ(0, r.status) << command << ": " << r.output;
  return r.output;
}

// True when libxml2 reads `doc` as a well-formed document.
inline bool xml_parses(const std::string &doc) { return doc_parsers::parse_xml(doc) != nullptr; }

// True when jansson reads `doc` as JSON.
inline bool json_parses(const std::string &doc) { return doc_parsers::parse_json(doc) != nullptr; }

}  // namespace e2e
