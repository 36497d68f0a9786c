// The phone configuration document: the phone's own file when it names one, else the built
// document (key map, applications, settings, contact files, firmware, logo, the application
// accounts of the primary line and the line accounts).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "corvane/logger.h"
#include "phone_container_walk.h"
#include "phone_doc_writer.h"
#include "phone_documents.h"
#include "phone_files.h"
#include "phone_firmware.h"
#include "phone_user.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"

namespace {

// Every fragment of the document, in document order. Numbered keys take their id from their
// position among the idle keys.
namespace doc {
constexpr const char config_open[] = "<config>\n";
constexpr const char keymap_open[] = "<keymap>\n";
constexpr const char idle_open[] = "<state id=\"idle\" conflict=\"freeze\">\n";
constexpr const char softkeys_open[] = "<softkeys>\n";
constexpr const char idle_call_log[] = "<key id=\"%d\" action=\"missed_or_call_log\" />\n";
constexpr const char idle_contacts[] = "<key id=\"%d\" action=\"show_application\" label1=\"_CONTACTS\">\n";
constexpr const char arg_contacts[] = "<arg>contacts</arg>\n";
constexpr const char key_close[] = "</key>\n";
constexpr const char idle_status[] = "<key id=\"%d\" action=\"show_application\" label1=\"_STATUS\">\n";
constexpr const char arg_status[] = "<arg>status</arg>\n";
constexpr const char idle_info[] = "<key id=\"%d\" action=\"info\" />\n";
constexpr const char idle_parked[] = "<key id=\"%d\" action=\"show_application\" label1=\"_PARKED_CALLS\">\n";
constexpr const char arg_parking[] = "<arg>parking</arg>\n";
constexpr const char idle_forward[] = "<key id=\"%d\" action=\"forward_calls\" label1=\"_FORWARD\" />\n";
constexpr const char idle_menu[] = "<key id=\"%d\" action=\"menu\" />\n";
constexpr const char softkeys_close[] = "</softkeys>\n";
constexpr const char state_close[] = "</state>\n";
// The ids are fixed because this state has no optional key, so the whole array goes out through
// put_all. The contacts key is an element with content: its argument must stay between the opening
// and key_close.
constexpr const char *const dialing_state[] = {
    "<state id=\"dialing\" conflict=\"freeze\">\n",
    softkeys_open,
    "<key id=\"0\" action=\"make_call\" />\n",
    "<key id=\"1\" action=\"show_application\" label1=\"_CONTACTS\">\n",
    arg_contacts,
    key_close,
    "<key id=\"2\" action=\"backspace\" />\n",
    "<key id=\"3\" action=\"cancel_call\" />\n",
    softkeys_close,
    state_close,
};
// Written only for a phone with a parking extension, as key 1 parks the call. Other phones get no
// connected state in their key map.
constexpr const char *const connected_state[] = {
    "<state id=\"connected\" conflict=\"freeze\">\n",
    softkeys_open,
    "<key id=\"0\" action=\"conference\" />\n",
    "<key id=\"1\" action=\"park_call\" />\n",
    "<key id=\"2\" action=\"none\" />\n",
    "<key id=\"3\" action=\"end_call\" />\n",
    softkeys_close,
    state_close,
};
constexpr const char keymap_close[] = "</keymap>\n";

constexpr const char *const app_screens[] = {
    "<appconfig id=\"appscreen\">\n",
    "<application id=\"voicemail\"/>\n",
    "<application id=\"parking\"/>\n",
    "<application id=\"status\"/>\n",
    "<application id=\"contacts\"/>\n",
    "<auto_start />\n",
    "</appconfig>\n",
    "<appconfig id=\"phonemenu\">\n",
    "<auto_start/>\n",
    "<hide_options id=\"admin\">\n",
    "<option id=\"sipLines\"/>\n",
    "</hide_options>\n",
    "</appconfig>\n",
    "<setting id=\"server_environment\" value=\"TOVA\" />\n",
};
constexpr const char blf_unused[] = "<setting id=\"enable_blf_on_unused_line_keys\" value=\"%d\" />\n";
constexpr const char time_zone[] = "<setting id=\"time_zone\" value=\"%s\" />\n";
constexpr const char time_source[] = "<setting id=\"time_source\" value=\"ntp\" />\n";
constexpr const char ntp_server[] = "<setting id=\"ntp_server\" value=\"%s\" />\n";
constexpr const char ntp_resync[] = "<setting id=\"ntp_resync\" value=\"%u\" />\n";
constexpr const char web_ui[] = "<setting id=\"web_ui_enabled\" value=\"%d\" />\n";

constexpr const char status_open[] = "<appconfig id=\"status\">\n";
constexpr const char send_dnd[] = "<send_dnd status=\"dnd\" />";
constexpr const char send_xa[] = "<send_dnd status=\"xa\" />";
// An application account is put together from account_open, account_id, username, password and
// appserver. Only appserver closes the element, so it has to come last.
constexpr const char account_open[] = "<account ";
constexpr const char account_id[] = "account_id=\"%s\" ";
constexpr const char username[] = "username=\"%s\" ";
constexpr const char password[] = "password=\"%s\" ";
constexpr const char appserver[] = "appserver=\"mosp://%s/json\" apiformat=\"json\" />\n";
constexpr const char auto_start[] = "<auto_start />\n";
constexpr const char full_application[] = "<full_application />\n";
constexpr const char appconfig_close[] = "</appconfig>\n";

constexpr const char contacts_file[] = "<contacts url=\"file://%s\" id=\"%d\" />\n";
constexpr const char default_blf_group[] = "<setting id=\"default_blf_contact_group\" value=\"%s\" />\n";
constexpr const char blf_group[] = "<setting id=\"blf_contact_group\" value=\"%s\" />\n";
constexpr const char parking_exten[] = "<setting id=\"parking_lot_extension\" value=\"%s\" />\n";
constexpr const char parking_blind[] = "<setting id=\"parking_lot_enable_blind_transfer\" value=\"1\" />\n";
constexpr const char parking_attended[] = "<setting id=\"parking_lot_enable_blind_transfer\" value=\"0\" />\n";
constexpr const char ringtones_open[] = "<ringtones>\n<alerts>\n";
constexpr const char alert_normal[] = "<alert alert_info=\"normal\" ringtone_id=\"%s\" ring_type=\"normal\" />\n";
constexpr const char alert_ring_answer[] =
    "<alert alert_info=\"ring-answer\" ringtone_id=\"%s\" ring_type=\"ring-answer\" />\n";
// Neither alert takes a ringtone, so both sit in one fragment without placeholders.
constexpr const char alerts_fixed[] =
    "<alert alert_info=\"visual\" ringtone_id=\"\" ring_type=\"visual\" />\n"
    "<alert alert_info=\"intercom\" ringtone_id=\"\" ring_type=\"answer\" />\n";
constexpr const char ringtones_close[] = "</alerts>\n</ringtones>\n";
constexpr const char active_ringtone[] = "<setting id=\"active_ringtone\" value=\"%s\" />\n";
constexpr const char default_ringtone[] = "Moravi";

constexpr const char firmwares_open[] = "<firmwares>\n";
constexpr const char firmware[] = "<firmware model=\"%s\" version=\"%s\" url=\"%s\" />\n";
constexpr const char firmwares_close[] = "</firmwares>\n";
constexpr const char firmware_required[] = "<setting id=\"firmware_required\" version=\"%s\" url=\"%s\" />\n";

constexpr const char logo[] =
    "<setting id=\"logo_file\" value=\"user\" url=\"file://%s\" path=\"/user_image.png\" conflict=\"freeze\" />\n";

constexpr const char parking_open[] = "<appconfig id=\"parking\">\n";
constexpr const char voicemail_open[] = "<appconfig id=\"voicemail\">\n";
constexpr const char events[] =
    "<events>"
    "<event id=\"moravi.incomingCall.voicemail\" action=\"app\" />"
    "<event id=\"moravi.parkingLot.parked\" action=\"app\" />"
    "</events>\n";

constexpr const char accounts_open[] = "<accounts>\n";
constexpr const char accounts_close[] = "</accounts>\n";
constexpr const char config_close[] = "</config>\n";
}  // namespace doc

// The logo field of each model with a logo, the model compared ignoring case.
struct logo_choice {
  const char *model;
  // A pointer to a data member: it says which field to read, not what it holds, so one constant
  // table serves every phone through user->*field.
  const char *phone_user::*field;
};
constexpr logo_choice logo_choices[] = {
    {"vx3", &phone_user::vx3_logo_file},
    {"vx5", &phone_user::vx5_logo_file},
    {"vx7", &phone_user::vx7_logo_file},
};

// One less than the 2048 bytes of the buffer in phone_user_read_config, so that a full block still
// has room for its terminator.
constexpr size_t READ_BLOCK = 2047;
constexpr size_t PATH_SIZE = 4096;

// Holds the lock of a firmware record.
using firmware_ref = phone_ref<phone_firmware>;

// One account element of an application, the phone's credentials under its lock.
void write_app_account(phone_doc_writer &w, phone_user *user, const char *account, const char *server) {
  w.put(doc::account_open);
  w.putf(doc::account_id, w.esc(account));
  // The account and server come from the caller and need no phone lock; name and pin are read
  // under a single hold, so they belong together. add_primary_line_apps calls this without holding
  // the phone's lock.
  phone_object_lock lock(user);
  w.putf(doc::username, w.esc(user->name));
  w.putf(doc::password, w.esc(user->pin));
  w.putf(doc::appserver, w.esc(server));
}

// Key map, application screens, settings, the status application and the phone's contact files,
// parking settings and ringtones. The caller holds the phone's lock.
void write_phone_part(phone_doc_writer &w, const phone_user *u, const char *server) {
  // A set parking extension switches three things together: the parked calls key, the connected
  // state and the parking settings further down.
  const bool parking = u->parking_exten[0] != '\0';
  w.put(doc::keymap_open);
  w.put(doc::idle_open);
  w.put(doc::softkeys_open);
  // Counting while writing keeps the ids without gaps. With parking the keys run from 0 to 6,
  // parked calls being 4, forward 5 and menu 6; without it forward is 4 and menu 5. A new key must
  // take its id from key++ too.
  int key = 0;
  w.putf(doc::idle_call_log, key++);
  w.putf(doc::idle_contacts, key++);
  w.put(doc::arg_contacts);
  w.put(doc::key_close);
  w.putf(doc::idle_status, key++);
  w.put(doc::arg_status);
  w.put(doc::key_close);
  w.putf(doc::idle_info, key++);
  if (parking) {
    w.putf(doc::idle_parked, key++);
    w.put(doc::arg_parking);
    w.put(doc::key_close);
  }
  w.putf(doc::idle_forward, key++);
  w.putf(doc::idle_menu, key++);
  w.put(doc::softkeys_close);
  w.put(doc::state_close);
  w.put_all(doc::dialing_state);
  if (parking) w.put_all(doc::connected_state);
  w.put(doc::keymap_close);

  w.put_all(doc::app_screens);
  w.putf(doc::blf_unused, u->blf_unused_linekeys ? 1 : 0);
  if (u->timezone[0]) w.putf(doc::time_zone, w.first(u->timezone));
  // The ntp time source is named only together with a server; without one, both settings are left
  // out.
  if (u->ntp_server[0]) {
    w.put(doc::time_source);
    w.putf(doc::ntp_server, w.first(u->ntp_server));
  }
  // Zero means no interval is set, and the setting is left out rather than written as 0.
  if (u->ntp_resync) w.putf(doc::ntp_resync, u->ntp_resync);
  w.putf(doc::web_ui, u->web_ui_enabled ? 1 : 0);

  w.put(doc::status_open);
  w.put(doc::send_dnd);
  w.put(doc::send_xa);
  // The same attributes as in write_app_account, but that function takes the phone's lock itself,
  // while here the caller already holds it. The account id is the name in the first line slot, so
  // no line has to be looked up.
  w.put(doc::account_open);
  w.putf(doc::account_id, w.esc(u->lines[0].name));
  w.putf(doc::username, w.esc(u->name));
  w.putf(doc::password, w.esc(u->pin));
  w.putf(doc::appserver, w.esc(server));
  w.put(doc::auto_start);
  w.put(doc::full_application);
  w.put(doc::appconfig_close);

  // Ids follow the order of the contact list: three files get 0, 1 and 2.
  int id = 0;
  for (const phone_contact *c = u->contact_head; c; c = c->next) w.putf(doc::contacts_file, w.first(c->url), id++);
  // The fallback is the group name that write_contacts gives the built contacts document, so a
  // phone without a group of its own points at that one. Both settings below carry the same group.
  const char *group = w.first(u->blf_contact_group[0] ? u->blf_contact_group : PHONE_CONTACTS_GROUP);
  w.putf(doc::default_blf_group, group);
  w.putf(doc::blf_group, group);
  if (parking) {
    w.putf(doc::parking_exten, w.second(u->parking_exten));
    // A transfer type that is neither blind nor attended writes no transfer setting at all.
    if (u->parking_transfer_type == PARKING_TRANSFER_BLIND) w.put(doc::parking_blind);
    if (u->parking_transfer_type == PARKING_TRANSFER_ATTENDED) w.put(doc::parking_attended);
  }
  // One choice feeds the normal alert, the ring-answer alert and the active ringtone, so the three
  // cannot differ.
  const char *ringtone = w.second(u->ringtone[0] ? u->ringtone : doc::default_ringtone);
  w.put(doc::ringtones_open);
  w.putf(doc::alert_normal, ringtone);
  w.putf(doc::alert_ring_answer, ringtone);
  w.put(doc::alerts_fixed);
  w.put(doc::ringtones_close);
  w.putf(doc::active_ringtone, ringtone);
}

// The packages of every model that has a version and a URL, then the one this model requires.
void add_firmware_settings(phone_doc_writer &w, const char *model) {
  w.put(doc::firmwares_open);
  // Without a registry the firmwares element is still opened and closed, just empty.
  if (firmware_registry) {
    phone_container_walk<phone_firmware> walk(firmware_registry);
    // The loop ends at the first empty reference. Each record is locked only while its own element
    // is written, and the lock, declared inside the body, goes before the reference does.
    while (firmware_ref fw = walk.next()) {
      phone_object_lock lock(fw.get());
      if (fw->version[0] && fw->url[0])
        w.putf(doc::firmware, w.first(fw->model), w.second(fw->version), w.third(fw->url));
    }
  }
  w.put(doc::firmwares_close);
  // Looked up by model apart from the walk above. A model without a record, or a record lacking
  // its version or URL, gets no firmware_required setting, though the list before it is complete.
  firmware_ref required(phone_firmware_find(model));
  if (!required) return;
  phone_object_lock lock(required.get());
  if (required->version[0] && required->url[0])
    w.putf(doc::firmware_required, w.first(required->version), w.second(required->url));
}

void add_logo(phone_doc_writer &w, phone_user *user, const char *model) {
  for (const logo_choice &c : logo_choices) {
    // strcasecmp gives zero on a match, so a nonzero result moves on: "VX5" passes the first row
    // and stops at the second. An empty model matches no row.
    if (strcasecmp(model, c.model)) continue;
    phone_object_lock lock(user);
    const char *path = user->*c.field;
    if (path[0]) w.putf(doc::logo, w.first(path));
    // A matching model ends the search even when its path is empty; in that case no logo setting
    // is written.
    return;
  }
}

// The parking and (for a mailbox without a voicemail URI) voicemail applications of an internal
// primary line, and the events they handle.
void add_primary_line_apps(phone_doc_writer &w, phone_user *user, const char *server) {
  phone_ref<phone_line> line(phone_user_get_primary_line(user));
  if (!line) return;
  bool visual_voicemail;
  {
    phone_object_lock lock(line.get());
    // An external primary line gets neither application nor the events element.
    if (line->flags & LINE_FLAG_EXTERNAL) return;
    // Worked out under the line's lock and kept in a local, so that this lock is released before
    // write_app_account takes the phone's. write_internal applies the same test to the account
    // with index 0: a mailbox and no voicemail URI.
    visual_voicemail = line->mailbox[0] && !line->voicemail_uri[0];
  }
  // This application does not depend on the phone's parking extension; an internal primary line is
  // enough.
  w.put(doc::parking_open);
  write_app_account(w, user, line->name, server);
  w.put(doc::auto_start);
  w.put(doc::appconfig_close);
  if (visual_voicemail) {
    w.put(doc::voicemail_open);
    write_app_account(w, user, line->name, server);
    w.put(doc::appconfig_close);
  }
  w.put(doc::events);
}

}  // namespace

int phone_user_read_config(struct cvn_str **out, const char *dir, const char *file) {
  char path[PATH_SIZE];
  phone_format_text(path, sizeof path, "%s/%s", dir, file);
  FILE *f = phone_open_regular_file(path);
  if (!f) {
    cvn_log(LOG_WARNING, PHONE_LOG_OPEN_FAILED, path);
    return -1;
  }
  char block[READ_BLOCK + 1];
  size_t n;
  while ((n = fread(block, 1, READ_BLOCK, f)) > 0) {
    block[n] = '\0';
    cvn_str_append(out, 0, "%s", block);
  }
  fclose(f);
  return 0;
}

int phone_user_get_config(struct phone_user *user, struct cvn_str **out, const char *server, const char *port,
                          const char *config_dir, const char *model) {
  std::string own_file;
  {
    phone_object_lock lock(user);
    own_file = user->config_file;
  }
  if (own_file.empty()) {
    phone_user_build_config(user, out, server, port, model);
    return 0;
  }
  if (!config_dir || !*config_dir) return -1;
  return phone_user_read_config(out, config_dir, own_file.c_str());
}

void phone_user_build_config(struct phone_user *user, struct cvn_str **out, const char *server, const char *port,
                             const char *model) {
  // add_logo hands the model to strcasecmp, which must not get a null pointer. An empty model
  // simply finds no logo.
  if (!model) model = "";
  phone_doc_writer w(out);
  phone_user_line_slot slots[PHONE_USER_LINE_SLOTS];
  w.reset(doc::config_open);
  {
    phone_object_lock lock(user);
    // The size is that of the local array, so user->lines must hold at least PHONE_USER_LINE_SLOTS
    // slots that can be copied as plain bytes.
    memcpy(slots, user->lines, sizeof slots);
    write_phone_part(w, user, server);
  }
  // From here on the phone's lock is not held; the helpers lock the firmware record, the line or
  // the phone as they need it.
  add_firmware_settings(w, model);
  add_logo(w, user, model);
  add_primary_line_apps(w, user, server);
  w.put(doc::accounts_open);
  // Works on the copied slots, with a writer of its own over the same out, and fills the accounts
  // element opened just before.
  phone_config_doc_accounts(out, slots, PHONE_USER_LINE_SLOTS, server, port);
  w.put(doc::accounts_close);
  w.put(doc::config_close);
}
