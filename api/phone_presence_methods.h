// The presence methods of the phone API (phone_method_handler form). The option methods add,
// update and remove exist in XML only.
#pragma once

#include <cstdint>
#include <optional>

struct cvn_str;
struct phone_user;

int handle_request_xml_presence_get_info(struct phone_user *user, void *params, struct cvn_str **out,
                                         const char *method);
int handle_request_json_presence_get_info(struct phone_user *user, void *params, struct cvn_str **out,
                                          const char *method);
int handle_request_xml_presence_update(struct phone_user *user, void *params, struct cvn_str **out, const char *method);
int handle_request_json_presence_update(struct phone_user *user, void *params, struct cvn_str **out,
                                        const char *method);
int handle_request_xml_presence_options_add(struct phone_user *user, void *params, struct cvn_str **out,
                                            const char *method);
int handle_request_xml_presence_options_update(struct phone_user *user, void *params, struct cvn_str **out,
                                               const char *method);
int handle_request_xml_presence_options_remove(struct phone_user *user, void *params, struct cvn_str **out,
                                               const char *method);
int handle_request_xml_presence_options_get_list(struct phone_user *user, void *params, struct cvn_str **out,
                                                 const char *method);
int handle_request_json_presence_options_get_list(struct phone_user *user, void *params, struct cvn_str **out,
                                                  const char *method);

// A presence option id as the API reads one: an unsigned decimal number after optional white
// space, anything after it ignored; none when there is no number or it does not fit 32 bits.
std::optional<uint32_t> presence_option_id_read(const char *text);
