// The routing dialplan context of phone messages.
#include "phone_routing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane/netsock.h"
#include "corvane/pbx.h"
#include "corvane/utils.h"
#include "corvane/strings.h"
#include "phone_drop_warning.h"
#include "phone_network_handler2.h"
#include "phone_protocol.h"
#include "phone_settings.h"
#include "scoped_lock.h"

namespace {

// Argument texts are composed into a buffer of this size.
constexpr size_t ARG_SIZE = 1024;

// What %s of an argument's format stands for.
enum class arg_fill { none, response_uri, proxy };

struct routing_priority {
  const char *exten;
  int priority;
  const char *label;
  const char *app;
  const char *format;
  arg_fill fill;
};

// The fixed user part of the destination of the messages handed to the technology; the
// technology does not read it.
#define PHONE_ROUTING_TECH_USER "tova"

// The technology that takes the messages from the network that name the outgoing extension.
#define PHONE_ROUTING_GUARD_TECH "moravi_phone_guard"

// The guard of the outgoing extension: the SIP transport gives every message that came from the
// network SIP_RECVADDR (set from the datagram's source after its headers, so no header sets or
// clears it); such a message has its response URI replaced by the guard technology and its
// source, so the send that ends the extension hands it to the guard, which drops it with a
// warning naming where it came from. The module's own messages never carry SIP_RECVADDR and go
// on to their phone.
#define PHONE_ROUTING_GUARD \
  "${MESSAGE_DATA(SIP_RECVADDR)}?Set(MESSAGE_DATA(%s)=" PHONE_ROUTING_GUARD_TECH ":${MESSAGE_DATA(SIP_RECVADDR)})"

// Warned at most once in this many seconds for one source address, with the count.
constexpr time_t NETWORK_DROP_WARN_INTERVAL = 5;
constexpr const char *NETWORK_DROPPED_TEXT =
    "Message from %s to the outgoing phone extension dropped: it carries only the module's own messages (%lu from "
    "this address in all).\n";
constexpr const char *GUARD_UNREGISTERED_TEXT =
    "Unable to register the message technology '%s'; messages from the network to the outgoing phone extension are "
    "dropped unreported.\n";

phone_drop_warning network_drops(NETWORK_DROP_WARN_INTERVAL);

// Drops the message; `to` is the guard's scheme, a colon and the message's source.
int guard_receive(const struct cvn_msg *, const char *to, const char *) {
  const char *colon = strchr(to, ':');
  const std::string source = colon ? colon + 1 : to;
  std::string copy = source;
  char *host = nullptr;
  char *port = nullptr;
  const std::string address =
      cvn_sockaddr_split_hostport(copy.data(), &host, &port, PARSE_PORT_IGNORE) && host ? host : source;
  if (const unsigned long dropped = network_drops.note(address, cvn_time_now()))
    cvn_log(LOG_WARNING, NETWORK_DROPPED_TEXT, source.c_str(), dropped);
  return 0;
}

const struct cvn_msg_tech guard_tech = {PHONE_ROUTING_GUARD_TECH, guard_receive};
// Whether the guard is registered; load, reload and unload thread only.
bool guard_registered = false;

// Read top to bottom: the outgoing extension first (its guard ahead of the send), then the
// incoming one.
constexpr routing_priority routing_table[] = {
    {PHONE_ROUTING_EXTEN_OUT, 1, nullptr, "ExecIf", PHONE_ROUTING_GUARD, arg_fill::response_uri},
    {PHONE_ROUTING_EXTEN_OUT, 2, nullptr, "Set", "MESSAGE(custom_data)=mark_all_outbound", arg_fill::none},
    {PHONE_ROUTING_EXTEN_OUT, 3, nullptr, "Set", "TMP_RESPONSE_URI=${MESSAGE_DATA(%s)}", arg_fill::response_uri},
    {PHONE_ROUTING_EXTEN_OUT, 4, nullptr, "Set", "MESSAGE_DATA(%s)=", arg_fill::response_uri},
    {PHONE_ROUTING_EXTEN_OUT, 5, nullptr, "MessageSend", "${TMP_RESPONSE_URI},%s", arg_fill::proxy},
    {PHONE_ROUTING_EXTEN_IN, 1, nullptr, "Set", "MESSAGE(custom_data)=mark_all_outbound", arg_fill::none},
    {PHONE_ROUTING_EXTEN_IN, 2, "recvaddr", "Set", "MESSAGE_DATA(%s)=sip:${MESSAGE_DATA(SIP_RECVADDR)}",
     arg_fill::response_uri},
    {PHONE_ROUTING_EXTEN_IN, 3, "send", "MessageSend", "moravi_phone:" PHONE_ROUTING_TECH_USER, arg_fill::none},
};

// The context last built; touched by the load, reload and unload thread only.
struct cvn_context *message_routing_context = nullptr;

// The argument of one priority as a heap copy the host frees; nullptr when it could not be
// allocated (logged; the priority is then added without argument).
char *compose(const routing_priority &p) {
  char buf[ARG_SIZE];
  switch (p.fill) {
    case arg_fill::none:
      cvn_copy_string(buf, p.format, sizeof(buf));
      break;
    case arg_fill::response_uri:
      snprintf(buf, sizeof(buf), p.format, PHONE_HDR_RESPONSE_URI);
      break;
    case arg_fill::proxy:
      snprintf(buf, sizeof(buf), p.format, PHONE_ROUTING_EXTEN_IN);
      break;
  }
  char *copy = strdup(buf);
  if (!copy) cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, "build_dialplan_routing", __LINE__, __FILE__);
  return copy;
}

}  // namespace

int build_dialplan_routing(void) {
  if (!guard_registered) {
    guard_registered = cvn_msg_tech_register(&guard_tech) == 0;
    if (!guard_registered) cvn_log(LOG_ERROR, GUARD_UNREGISTERED_TEXT, PHONE_ROUTING_GUARD_TECH);
  }
  // The settings lock keeps a reload from changing the context while its routing is built.
  phone_scoped_lock guard(&module_cfg_lock);
  const std::string context = phone_settings_message_context();
  const char *name = context.c_str();
  message_routing_context = cvn_context_find_or_create(nullptr, nullptr, name, PHONE_ROUTING_REGISTRAR);
  if (!message_routing_context) return -1;
  for (const routing_priority &p : routing_table) {
    cvn_add_extension(name, 1, p.exten, p.priority, p.label, nullptr, p.app, compose(p), cvn_free_ptr,
                      PHONE_ROUTING_REGISTRAR);
  }
  return 0;
}

void phone_routing_destroy(void) {
  if (message_routing_context) {
    cvn_context_destroy(message_routing_context, PHONE_ROUTING_REGISTRAR);
    message_routing_context = nullptr;
  }
  // No run reaches the guard any more; unregistering waits for one that does now.
  if (guard_registered) {
    cvn_msg_tech_unregister(&guard_tech);
    guard_registered = false;
  }
}

int phone_routing_rebuild(void) {
  phone_scoped_lock guard(&module_cfg_lock);
  struct cvn_context *previous = message_routing_context;
  message_routing_context = nullptr;
  const int res = build_dialplan_routing();
  if (previous && previous != message_routing_context) cvn_context_destroy(previous, PHONE_ROUTING_REGISTRAR);
  return res;
}
