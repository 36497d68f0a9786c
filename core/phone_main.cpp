// The request service thread: the one thread that handles phone requests, one complete message
// at a time. It waits for the host to boot, then reads, dispatches by request type, and sends each
// reply whatever its handler returned.
//
// Stopping is cooperative: a stop request sets a flag, wakes the boot wait and makes a waiting
// read return at once, so an idle thread stops at once and a busy one at the end of its request.
#include "phone_main.h"

#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "corvane/logger.h"
#include "corvane/module.h"
#include "corvane/strings.h"
#include "phone_handlers.h"
#include "phone_message.h"
#include "phone_msg.h"
#include "phone_protocol.h"

namespace {

constexpr const char *STARTED_TEXT = "  == Moravi Phone Module Started\n";
constexpr const char *UNKNOWN_RESPONSE_TEXT = "Unknown msg response, %s\n";
constexpr const char *UNKNOWN_REQUEST_TEXT = "Unknown phone request type %s\n";

std::atomic<bool> stop_requested{false};
// The boot wait sleeps on idle_cond so that a stop request ends it at once.
std::mutex idle_lock;
std::condition_variable idle_cond;

// A ping is answered with status 0 and an empty body.
int handle_request_ping(phone_msg_incoming *, phone_msg_outgoing *) { return 0; }

// Request types (compared without regard to case, top to bottom), the response type of their
// reply and their handler.
struct request_route {
  const char *request;
  const char *response;
  phone_request_handler handler;
};
constexpr request_route request_routes[] = {
    {PHONE_REQ_CORVANE, PHONE_RESP_CORVANE, handle_request_corvane},
    {PHONE_REQ_USERLIST, PHONE_RESP_USERLIST, handle_request_userlist},
    {PHONE_REQ_TOKEN, PHONE_RESP_TOKEN, handle_request_token},
    {PHONE_REQ_CONFIG, PHONE_RESP_CONFIG, handle_request_config},
    {PHONE_REQ_FILE, PHONE_RESP_FILE, handle_request_file},
    {PHONE_REQ_VERIFY, PHONE_RESP_VERIFY, handle_request_verify},
    {PHONE_REQ_PING, PHONE_RESP_PING, handle_request_ping},
};

const request_route *find_route(const char *request_type) {
  for (const request_route &r : request_routes) {
    if (!strcasecmp(r.request, request_type)) return &r;
  }
  return nullptr;
}

void handle_request(phone_msg_incoming *request) {
  phone_msg_outgoing_ptr reply(phone_msg_outgoing_alloc());
  if (!reply) return;
  if (*request->response_uri) cvn_string_field_set(reply.get(), response_uri, request->response_uri);
  if (*request->id) cvn_string_field_set(reply.get(), id, request->id);

  const request_route *route = find_route(request->request_type);
  if (!route) {
    cvn_log(LOG_WARNING, UNKNOWN_REQUEST_TEXT, request->request_type);
    return;
  }
  cvn_string_field_set(reply.get(), response_type, route->response);
  route->handler(request, reply.get());
  phone_msg_outgoing_send(reply.get(), request->session_id);
}

// Sleeps up to a second unless a stop is requested meanwhile.
void boot_wait_step() {
  std::unique_lock<std::mutex> guard(idle_lock);
  idle_cond.wait_for(guard, std::chrono::seconds(1), [] { return stop_requested.load(); });
}

}  // namespace

void phone_main_dispatch(phone_msg_incoming *msg) {
  if (!msg) return;
  if (*msg->request_type) {
    handle_request(msg);
  } else if (*msg->response_type) {
    cvn_log(LOG_WARNING, UNKNOWN_RESPONSE_TEXT, msg->response_type);
  }
}

void *phone_main(void *) {
  while (!stop_requested.load() && !(cvn_options() & CVN_OPT_FLAG_FULLY_BOOTED)) boot_wait_step();
  if (stop_requested.load()) return nullptr;
  cvn_verbose("%s", STARTED_TEXT);

  while (!stop_requested.load()) {
    phone_msg_incoming_ptr msg(phone_msg_incoming_read(PHONE_MAIN_READ_WAIT_MS));
    if (msg) phone_main_dispatch(msg.get());
  }
  return nullptr;
}

void phone_main_request_stop(void) {
  {
    std::lock_guard<std::mutex> guard(idle_lock);
    stop_requested.store(true);
  }
  idle_cond.notify_all();
  phone_msg_incoming_wakeup();
}

void phone_main_reset_stop(void) { stop_requested.store(false); }
