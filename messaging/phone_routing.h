// The routing dialplan context through which every phone message passes: extension `proxy`
// hands the phones' messages to the module's message technology, extension
// `moravi_phone_module` sends the module's messages to the phone.
#pragma once

inline constexpr const char *PHONE_ROUTING_REGISTRAR = "moravi_phone_module";
inline constexpr const char *PHONE_ROUTING_EXTEN_OUT = "moravi_phone_module";
inline constexpr const char *PHONE_ROUTING_EXTEN_IN = "proxy";

// Registers the technology that drops the network's messages to the outgoing extension (once),
// then finds or creates the context named by the message_context setting and fills it. 0, or -1
// when the context could not be found or created.
int build_dialplan_routing(void);
// Destroys the context last built, if any, and unregisters that technology.
void phone_routing_destroy(void);
// Builds the context the message_context setting names now, then lets the one built before go
// when it is another context. A context kept under the same name is refilled in place, so a
// message queued meanwhile (a notice sent by the same reload) always finds its extensions. 0, or
// -1 when the context could not be found or created; then no routing context is left.
int phone_routing_rebuild(void);
