// kestrelux.users.parkingLots.getList: the host's parking lots (the manager action Parkinglots)
// with the calls parked in each (ParkedCalls), matched by lot name without regard to case and
// composed as text in XML or JSON. Every value is written escaped: channel names come from peer
// names, which any request's sender chooses.
#include <stdlib.h>
#include <strings.h>

#include "corvane/strings.h"
#include "phone_api.h"
#include "phone_manager_hook.h"
#include "phone_parking_methods.h"
#include "phone_utils.h"

namespace {

constexpr const char PARKED_CALLS_ACTION[] = "Action: ParkedCalls\n";
constexpr const char PARKING_LOTS_ACTION[] = "Action: Parkinglots\n";
constexpr const char LOT_EVENT[] = "Parkinglot";
constexpr size_t VALUE_SIZE = 1024;

// The texts of one format's answer.
struct parking_texts {
  const char *open;      // the method name
  const char *lot_open;  // separator, name, start, stop, timeout
  const char *call;      // separator, duration, lotnum, caller id number, caller id name, channel
  const char *lot_close;
  const char *close;
  const char *separator;  // before every lot but the first, and every call of a lot but its first
  phone_escape_fn escape;
  size_t widest;  // the escaper's widest replacement
};

const parking_texts xml_texts = {
    "<response method=\"%s\">\r\n<result>\r\n<parking_lots>\r\n",
    "%s<parking_lot account_id=\"%s\" parking_lot_start=\"%s\" parking_lot_stop=\"%s\" timeout=\"%s\">\r\n"
    "<parked_calls>\r\n",
    "%s<parked_call duration=\"%s\" lotnum=\"%s\" from_caller_id_number=\"%s\" from_caller_id_name=\"%s\" "
    "current_call_id=\"%s\"/>\r\n",
    "</parked_calls>\r\n</parking_lot>\r\n",
    "</parking_lots>\r\n</result>\r\n</response>\r\n",
    "",
    phone_xml_escape,
    PHONE_XML_WIDEST,
};

const parking_texts json_texts = {
    "{\"response\" : { \"method\" : \"%s\", \"result\" : { \"parking_lots\" : { \"parking_lot\" : [",
    "%s{\"account_id\" : \"%s\", \"parking_lot_start\" : \"%s\", \"parking_lot_stop\" : \"%s\", \"timeout\" : \"%s\","
    "\"parked_calls\" : { \"parked_call\" : [ ",
    "%s{\"duration\" : \"%s\", \"lotnum\" : \"%s\", \"from_caller_id_number\" : \"%s\", "
    "\"from_caller_id_name\" : \"%s\", \"current_call_id\" : \"%s\"}",
    "]}}",
    "]}}}}",
    ",",
    phone_json_escape,
    PHONE_JSON_WIDEST,
};

// The blocks of one action's answer, released with it.
struct action_blocks {
  cmihook_result r{0, nullptr, nullptr};
  explicit action_blocks(const char *action) { cmihook_action(action, &r); }
  ~action_blocks() {
    free(r.blocks);
    free(r.output);
  }
  action_blocks(const action_blocks &) = delete;
  action_blocks &operator=(const action_blocks &) = delete;
};

// One value of a block into its own buffer.
struct value_buf {
  char buf[VALUE_SIZE];
  const char *read(const char *block, const char *key) { return manager_block_value(block, key, buf, sizeof(buf)); }
};

// One value of a block escaped whole, in a buffer of its own.
struct escaped_value {
  value_buf raw;
  phone_escaped_whole escaped;
  explicit escaped_value(const parking_texts &t) : escaped(t.escape, t.widest) {}
  const char *read(const char *block, const char *key) { return escaped(raw.read(block, key)); }
};

void write_call(const parking_texts &t, const char *block, bool first, cvn_str **out) {
  escaped_value duration(t), lotnum(t), channel(t);
  value_buf num, name;
  // The caller ids are cut to their buffers after escaping, as the voicemail lists cut theirs.
  char num_escaped[VALUE_SIZE];
  char name_escaped[VALUE_SIZE];
  cvn_str_append(
      out, 0, t.call, first ? "" : t.separator, duration.read(block, "Duration:"), lotnum.read(block, "Exten:"),
      t.escape(num.read(block, "CallerIDNum:"), num_escaped, sizeof(num_escaped)),
      t.escape(name.read(block, "CallerIDName:"), name_escaped, sizeof(name_escaped)), channel.read(block, "Channel:"));
}

int parking_lots_get_list(const parking_texts &t, cvn_str **out, const char *method) {
  action_blocks calls(PARKED_CALLS_ACTION);
  action_blocks lots(PARKING_LOTS_ACTION);
  cvn_str_set(out, 0, t.open, method);
  bool first_lot = true;
  for (unsigned int i = 0; i < lots.r.block_count; ++i) {
    const char *lot = lots.r.blocks[i];
    value_buf event, name;
    if (strcasecmp(event.read(lot, "Event:"), LOT_EVENT) != 0) continue;
    // The name is matched as the host gives it and written escaped.
    const char *lot_name = name.read(lot, "Name:");
    phone_escaped_whole name_escaped(t.escape, t.widest);
    escaped_value start(t), stop(t), timeout(t);
    cvn_str_append(out, 0, t.lot_open, first_lot ? "" : t.separator, name_escaped(lot_name),
                   start.read(lot, "StartExten:"), stop.read(lot, "StopExten:"), timeout.read(lot, "Timeout:"));
    first_lot = false;
    bool first_call = true;
    for (unsigned int j = 0; j < calls.r.block_count; ++j) {
      value_buf call_lot;
      if (strcasecmp(call_lot.read(calls.r.blocks[j], "Parkinglot:"), lot_name) != 0) continue;
      write_call(t, calls.r.blocks[j], first_call, out);
      first_call = false;
    }
    cvn_str_append(out, 0, "%s", t.lot_close);
  }
  cvn_str_append(out, 0, "%s", t.close);
  return 0;
}

}  // namespace

int handle_request_xml_parking_lots_get_list(struct phone_user *, void *, struct cvn_str **out, const char *method) {
  return parking_lots_get_list(xml_texts, out, method);
}

int handle_request_json_parking_lots_get_list(struct phone_user *, void *, struct cvn_str **out, const char *method) {
  return parking_lots_get_list(json_texts, out, method);
}
