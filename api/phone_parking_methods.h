// The parking-lot method of the phone API: the host's parking lots with the calls parked in each.
#pragma once

struct cvn_str;
struct phone_user;

// kestrelux.users.parkingLots.getList in XML and JSON (phone_method_handler form). No parameters
// are read and no account is checked; the answer is written whatever the manager gives, down to
// an empty list of lots. Returns 0.
int handle_request_xml_parking_lots_get_list(struct phone_user *user, void *params, struct cvn_str **out,
                                             const char *method);
int handle_request_json_parking_lots_get_list(struct phone_user *user, void *params, struct cvn_str **out,
                                              const char *method);
