// The published service: its entry group, its TXT records and port from the settings, and the
// choice of another name when the name is taken.
#include <avahi-common/error.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane/logger.h"
#include "phone_discovery.h"
#include "phone_discovery_avahi.h"
#include "phone_discovery_texts.h"
#include "phone_settings.h"
#include "phone_utils.h"
#include "scoped_lock.h"

AvahiEntryGroup *av_group;
std::string av_current_name;

namespace {

// How many names one attempt to publish tries before it gives up; each taken name leads to the
// next alternative.
constexpr int max_name_attempts = 100;

// The registration port text read as a base-10 number; its low 16 bits are published. A text
// that is not a number gives 0.
uint16_t published_port(const char *text) {
  long long value = strtoll(text, nullptr, 10);
  return static_cast<uint16_t>(static_cast<unsigned long long>(value) & 0xffffu);
}

// The TXT records from the settings, or none after logging why.
AvahiStringList *txt_records(uint16_t *port) {
  AvahiStringList *txt = phone_avahi.string_list_new(PHONE_DISCOVERY_TXT_SERVICE_TYPE);
  if (!txt) {
    cvn_log(LOG_ERROR, "%s", PHONE_DISCOVERY_NO_TXT_LIST);
    return nullptr;
  }
  phone_scoped_lock cfg(&module_cfg_lock);
  if (module_cfg.registration_address[0]) {
    char record[256];  // a longer record is cut to fit, after its last whole character
    if (phone_format_text(record, sizeof record, PHONE_DISCOVERY_TXT_SIP_URL, module_cfg.registration_address,
                          module_cfg.registration_port) < 0)
      record[0] = '\0';
    AvahiStringList *longer = phone_avahi.string_list_add(txt, record);
    if (!longer) {
      cvn_log(LOG_ERROR, "%s", PHONE_DISCOVERY_TXT_ADD_FAILED);
      phone_avahi.string_list_free(txt);
      return nullptr;
    }
    txt = longer;
  }
  *port = published_port(module_cfg.registration_port);
  return txt;
}

// The alternative the library derives from `name` ("X" -> "X #2" -> "X #3" ...); empty when none
// could be made.
std::string next_name(const std::string &name) {
  char *alt = phone_avahi.alternative_service_name(name.c_str());
  if (!alt) return {};
  std::string next(alt);
  phone_avahi.free(alt);
  return next;
}

}  // namespace

void av_create_service(AvahiClient *client, const char *name) {
  {
    phone_scoped_lock cfg(&module_cfg_lock);
    if (!module_cfg.service_discovery_enabled) return;
  }
  if (!av_group) {
    // The group callback may store the group before this returns.
    AvahiEntryGroup *group = phone_avahi.entry_group_new(client, av_group_cb, nullptr);
    if (!group) {
      cvn_log(LOG_ERROR, "%s", PHONE_DISCOVERY_NO_GROUP);
      return;
    }
    av_group = group;
  }
  if (phone_avahi.entry_group_is_empty(av_group) == 0) return;  // already published

  uint16_t port = 0;
  AvahiStringList *txt = txt_records(&port);
  if (!txt) return;

  av_current_name = name;
  for (int attempt = 0; attempt < max_name_attempts; ++attempt) {
    int res = phone_avahi.entry_group_add_service_strlst(av_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                         static_cast<AvahiPublishFlags>(0), av_current_name.c_str(),
                                                         PHONE_DISCOVERY_SERVICE_TYPE, nullptr, nullptr, port, txt);
    if (res >= 0) {
      phone_avahi.entry_group_commit(av_group);
      break;
    }
    std::string next = res == AVAHI_ERR_COLLISION ? next_name(av_current_name) : std::string();
    if (next.empty() || attempt + 1 == max_name_attempts) {
      cvn_log(LOG_ERROR, PHONE_DISCOVERY_ADD_SERVICE_FAILED, phone_avahi.strerror(res));
      break;
    }
    // Another service of this name on the same daemon: the same as a collision on the network.
    av_current_name = next;
    phone_avahi.entry_group_reset(av_group);
  }
  phone_avahi.string_list_free(txt);
}

void av_group_cb(AvahiEntryGroup *group, AvahiEntryGroupState state, void *) {
  av_group = group;  // Avahi may call back before avahi_entry_group_new has returned
  if (state != AVAHI_ENTRY_GROUP_COLLISION) return;
  std::string base = av_current_name;
  if (base.empty()) {
    phone_scoped_lock cfg(&module_cfg_lock);
    base = module_cfg.service_name;
  }
  std::string next = next_name(base);
  if (next.empty()) return;
  av_create_service(phone_avahi.entry_group_get_client(group), next.c_str());
}
