// The manager path the parking-lot method takes: its two actions run through a private hook and
// cut into blocks, and the whole getList answer composed from them, with 20 calls parked, timed
// in one loop beside the cheapest action (Ping) through the same path. The ratios show what the
// listing and the document add to the cost of one private action run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include "bench_pairs.h"
#include "corvane/strings.h"
#include "corvane_testing.h"
#include "corvane_testing_manager.h"
#include "phone_manager_hook.h"
#include "../api/phone_parking_methods.h"

namespace {

constexpr int PARKED = 20;

void run_action(const char *text) {
  cmihook_result r;
  cmihook_action(text, &r);
  free(r.blocks);
  free(r.output);
}

void BM_ParkingListing(benchmark::State &state) {
  cvtest::host_fixture host;
  host.write_config("sip.conf",
                    "[general]\nbindaddr = 127.0.0.1\nbindport = 0\n[5555]\nhost = 127.0.0.1\nport = 5999\n");
  host.write_config("corvane.conf",
                    "[calls]\nmaxcallsperpeer = " + std::to_string(PARKED) + "\n");  // one peer parks all
  host.start();
  cvtest::log_set_echo(false);
  phone_manager_hook_load();
  for (int i = 0; i < PARKED; ++i) {
    std::string placed = cvtest::manager_run("Action: Originate\nChannel: SIP/5555\nApplication: Wait\nData: 600\n");
    size_t at = placed.find("Channel: ");
    std::string name = placed.substr(at + 9, placed.find("\r\n", at) - at - 9);
    cvtest::manager_run("Action: Park\nChannel: " + name + "\nParker: SIP/1-1\n");
  }
  cvn_str *out = cvn_str_create(8192);
  bench_pairs::run_paired(state,
                          {{"get_list_xml",
                            [&] {
                              handle_request_xml_parking_lots_get_list(nullptr, nullptr, &out,
                                                                       "kestrelux.users.parkingLots.getList");
                            }},
                           {"parked_calls", [] { run_action("Action: ParkedCalls\n"); }},
                           {"ping", [] { run_action("Action: Ping\n"); }}},
                          1000);
  cvn_str_free(out);
  phone_manager_hook_unload();
  host.stop();
}
BENCHMARK(BM_ParkingListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
