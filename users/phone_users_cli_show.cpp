// "moravi_phones show phone" and "moravi_phones show line": every setting of one phone or line,
// read under its own lock. Names compare exactly here (letter case counts); PINs and SIP secrets
// are only ever shown as set or not set.
#include <cstring>

#include "corvane/cli.h"
#include "corvane/strings.h"
#include "phone_user.h"
#include "phone_container_walk.h"
#include "phone_host_ptr.h"
#include "phone_users_admin_internal.h"
#include "scoped_lock.h"
#include "phone_user_store.h"

namespace {

// Serves two CLI commands that find one object by name and write its settings as text. Both
// handlers answer the host's calls alike: init fills in the command entry, generate completes a
// name, and any other call runs the command. A run cuts its argument to the key size, walks the
// container and holds each object's lock only while that object is compared or shown. The phone's
// block is written line by line, while the line's block is first composed in a string buffer and
// then written in one call. A name that matches nothing prints nothing and still ends in success.
constexpr const char *SHOW_PHONE_COMMAND = "moravi_phones show phone";
constexpr const char *SHOW_PHONE_USAGE = "Usage moravi_phones show phone [<phone name>]\n";
constexpr const char *SHOW_LINE_COMMAND = "moravi_phones show line";
constexpr const char *SHOW_LINE_USAGE = "Usage moravi_phones show line [<line name>]\n";

// The phone's block, line by line.
namespace phone_text {
constexpr const char *name = "Name: %s\n";
constexpr const char *pin = "Pin:  %s\n";
constexpr const char *mac = "MAC: %s\n";
constexpr const char *ringtone = "Ringtone: %s\n";
constexpr const char *timezone = "Timezone: %s\n";
constexpr const char *ntp_server = "NTP Server: %s\n";
constexpr const char *ntp_resync = "NTP Resync: %u\n";
constexpr const char *ntp_resync_default = "NTP Resync: default\n";
constexpr const char *web_ui = "Web UI enabled: %s\n";
constexpr const char *blf_unused = "BLF on unused Line keys: %s\n";
constexpr const char *parking_exten = "Parking Extension: %s\n";
constexpr const char *parking_transfer = "Parking Transfer Type: %s\n";
constexpr const char *config_file = "ConfigFile: %s\n";
constexpr const char *line_slot = "%s:  %s\n";
constexpr const char *contact = "Contact: %s\n";
constexpr const char *end = "\n";

constexpr const char *pin_set = "<Set>";
constexpr const char *pin_not_set = "<Not Set>";
constexpr const char *no_mac = "<none>";
constexpr const char *default_ringtone = "Moravi";
constexpr const char *default_ntp_server = "default";
constexpr const char *no_parking_exten = "None";
constexpr const char *auto_config_file = "AUTO_GENERATED";
constexpr const char *external_slot = "External Line";
constexpr const char *internal_slot = "Line";
constexpr const char *yes = "Yes";
constexpr const char *no = "No";
// Parking transfer types by value; any other value shows as the last entry.
constexpr const char *parking_types[] = {"Default", "Attended", "Blind", "None"};
}  // namespace phone_text

// The line's block, line by line.
namespace line_text {
constexpr const char *name = "Name: %s\n";
constexpr const char *type = "Type: %s\n";
constexpr const char *exten = "Dialable Extension: %s\n";
constexpr const char *transport = "Transport: %s\n";
constexpr const char *digit_map = "Digitmap: %s\n";
constexpr const char *label = "Line Label: %s\n";
constexpr const char *mailbox = "Mailbox: %s\n";
constexpr const char *voicemail_uri = "Voicemail URI: %s\n";
constexpr const char *outbound_proxy = "OutboundProxy: %s:%s\n";
constexpr const char *reregistration = "Re-registration: %d\n";
constexpr const char *retry_interval = "Registration Retry Interval: %d\n";
constexpr const char *max_retries = "Registration Max Retries: %d\n";
constexpr const char *secret = "SIP Secret: %s\n";
constexpr const char *server_address = "Server Address: %s\n";
constexpr const char *server_port = "Server Port: %s\n";
constexpr const char *secondary_address = "Secondary Server Address: %s\n";
constexpr const char *secondary_port = "Secondary Server Port: %s\n";
constexpr const char *secondary_transport = "Secondary Server Transport: %s\n";
constexpr const char *authname = "AuthName: %s\n";
constexpr const char *userid = "UserID: %s\n";
constexpr const char *reg = "Register: %s\n";
constexpr const char *first_name = "First Name: %s\n";
constexpr const char *last_name = "Last Name: %s\n";
constexpr const char *location = "Location: %s\n";
constexpr const char *title = "Title: %s\n";
constexpr const char *language = "Language: %s\n";
constexpr const char *end = "\n";
constexpr const char *printed = "%s\n";

constexpr const char *external = "External Line";
constexpr const char *internal = "Internal Line";
constexpr const char *tcp = "tcp";
constexpr const char *udp = "udp";
constexpr const char *default_proxy_port = "5060";
constexpr const char *secret_set = "<set>";
constexpr const char *secret_not_set = "<not set>";
constexpr const char *register_no = "NO";
constexpr const char *register_yes = "YES";
// The capacity the composed block starts with.
constexpr size_t initial_size = 2048;
}  // namespace line_text

// Returns one of its two arguments, not a copy, so the result of a phone or line field is good
// only while the caller's lock keeps that field in place. `value` is read at once and must not be
// null.
const char *or_else(const char *value, const char *substitute) { return *value ? value : substitute; }

// Prints the phone's block; the caller holds the phone's lock.
void print_phone(int fd, const phone_user *u) {
  namespace t = phone_text;
  cvn_cli(fd, t::name, u->name);
  // Only the first character is tested; the PIN itself is never handed to the output call.
  cvn_cli(fd, t::pin, *u->pin ? t::pin_set : t::pin_not_set);
  cvn_cli(fd, t::mac, or_else(u->mac, t::no_mac));
  cvn_cli(fd, t::ringtone, or_else(u->ringtone, t::default_ringtone));
  // No substitute here: an empty timezone prints the bare label.
  cvn_cli(fd, t::timezone, u->timezone);
  cvn_cli(fd, t::ntp_server, or_else(u->ntp_server, t::default_ntp_server));
  // Zero counts as not configured and prints the word instead of a number.
  if (u->ntp_resync)
    cvn_cli(fd, t::ntp_resync, u->ntp_resync);
  else
    cvn_cli(fd, "%s", t::ntp_resync_default);
  cvn_cli(fd, t::web_ui, u->web_ui_enabled ? t::yes : t::no);
  cvn_cli(fd, t::blf_unused, u->blf_unused_linekeys ? t::yes : t::no);
  cvn_cli(fd, t::parking_exten, or_else(u->parking_exten, t::no_parking_exten));
  // Index of the last entry, which doubles as the catch-all: four entries give 3. Type 2 prints
  // "Blind", while 3, 7 and -1 all fail the range test below and print "None". An entry added to
  // the table has to go before the last one to keep this true.
  constexpr int32_t last_type = sizeof t::parking_types / sizeof t::parking_types[0] - 1;
  const int32_t type = u->parking_transfer_type;
  cvn_cli(fd, t::parking_transfer, t::parking_types[type >= 0 && type < last_type ? type : last_type]);
  cvn_cli(fd, t::config_file, or_else(u->config_file, t::auto_config_file));
  for (const phone_user_line_slot &slot : u->lines) {
    // The first empty name ends the list, so with slots A, B, empty, C only A and B are printed.
    if (!*slot.name) break;
    // The label comes from the slot's own flag, so no line object has to be found or locked while
    // the phone's lock is held.
    cvn_cli(fd, t::line_slot, (slot.flags & SLOT_FLAG_EXTERNAL) ? t::external_slot : t::internal_slot, slot.name);
  }
  for (const phone_contact *c = u->contact_head; c; c = c->next) cvn_cli(fd, t::contact, c->url);
  cvn_cli(fd, "%s", t::end);
}

// Composes the line's block into `out`; the caller holds the line's lock.
void compose_line(cvn_str **out, const phone_line *l) {
  namespace t = line_text;
  // Decides both the type shown and whether the server settings further down appear at all.
  const bool external = l->flags & LINE_FLAG_EXTERNAL;
  // The buffer is passed by address throughout, because an append may put another one in its
  // place; `*out` is the one to use afterwards.
  cvn_str_append(out, 0, t::name, l->name);
  cvn_str_append(out, 0, t::type, external ? t::external : t::internal);
  cvn_str_append(out, 0, t::exten, or_else(l->exten, l->name));
  cvn_str_append(out, 0, t::transport, l->transport ? t::tcp : t::udp);
  cvn_str_append(out, 0, t::digit_map, l->digit_map);
  cvn_str_append(out, 0, t::label, l->line_label);
  cvn_str_append(out, 0, t::mailbox, l->mailbox);
  cvn_str_append(out, 0, t::voicemail_uri, l->voicemail_uri);
  // A port without an address is not shown. Address "proxy" with an empty port prints
  // "OutboundProxy: proxy:5060".
  if (*l->outboundproxy_address)
    cvn_str_append(out, 0, t::outbound_proxy, l->outboundproxy_address,
                   or_else(l->outboundproxy_port, t::default_proxy_port));
  // The registration numbers print as signed decimals.
  if (l->reregistration_timeout) cvn_str_append(out, 0, t::reregistration, static_cast<int>(l->reregistration_timeout));
  // Zero leaves the row out altogether, unlike the phone's NTP resync, which prints a default. The
  // cast supplies the int that %d reads from the variable arguments.
  if (l->registration_retry_interval)
    cvn_str_append(out, 0, t::retry_interval, static_cast<int>(l->registration_retry_interval));
  if (l->registration_max_retries)
    cvn_str_append(out, 0, t::max_retries, static_cast<int>(l->registration_max_retries));
  // An internal line skips this whole group, even where its fields hold values.
  if (external) {
    cvn_str_append(out, 0, t::secret, *l->secret ? t::secret_set : t::secret_not_set);
    cvn_str_append(out, 0, t::server_address, l->server_address);
    cvn_str_append(out, 0, t::server_port, l->server_port);
    cvn_str_append(out, 0, t::secondary_address, l->secondary_server_address);
    cvn_str_append(out, 0, t::secondary_port, l->secondary_server_port);
    // Printed even when the secondary address is empty; a transport of zero then shows as udp.
    cvn_str_append(out, 0, t::secondary_transport, l->secondary_server_transport ? t::tcp : t::udp);
    cvn_str_append(out, 0, t::authname, l->authname);
    cvn_str_append(out, 0, t::userid, l->userid);
    // The flag is a negative one: set means the line does not register, so it prints NO.
    cvn_str_append(out, 0, t::reg, (l->flags & LINE_FLAG_NO_REGISTER) ? t::register_no : t::register_yes);
  }
  cvn_str_append(out, 0, t::first_name, l->first_name);
  cvn_str_append(out, 0, t::last_name, l->last_name);
  cvn_str_append(out, 0, t::location, l->location);
  cvn_str_append(out, 0, t::title, l->title);
  cvn_str_append(out, 0, t::language, l->language);
  cvn_str_append(out, 0, "%s", t::end);
}

}  // namespace

char *handle_cli_show_phone(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (cmd == CLI_INIT) {
    e->command = SHOW_PHONE_COMMAND;
    e->usage = SHOW_PHONE_USAGE;
    return nullptr;
  }
  if (cmd == CLI_GENERATE) return a->pos == PHONE_CLI_NAME_POS ? complete_user_name(a->word, a->n) : nullptr;
  if (a->argc != PHONE_CLI_NAMED_ARGC) return CLI_SHOWUSAGE;
  // The whole argument compares: a longer name is not the phone whose kept name it begins with.
  const char *wanted = a->argv[PHONE_CLI_NAME_POS];
  phone_container_walk<phone_user> walk = phone_user_walk();
  while (phone_ref<phone_user> u = walk.next()) {
    phone_object_lock lock(u.get());
    if (strcmp(u->name, wanted) != 0) continue;
    print_phone(a->fd, u.get());
    break;
  }
  return CLI_SUCCESS;
}

char *handle_cli_show_line(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a) {
  if (cmd == CLI_INIT) {
    e->command = SHOW_LINE_COMMAND;
    e->usage = SHOW_LINE_USAGE;
    return nullptr;
  }
  if (cmd == CLI_GENERATE) return a->pos == PHONE_CLI_NAME_POS ? complete_line_name(a->word, a->n) : nullptr;
  if (a->argc != PHONE_CLI_NAMED_ARGC) return CLI_SHOWUSAGE;
  // Without room for the block nothing is shown; the host has logged the failure.
  phone_str_ptr out(cvn_str_create(line_text::initial_size));
  if (!out) return CLI_SUCCESS;
  const char *wanted = a->argv[PHONE_CLI_NAME_POS];
  phone_container_walk<phone_line> walk = phone_line_walk();
  while (phone_ref<phone_line> l = walk.next()) {
    phone_object_lock lock(l.get());
    if (strcmp(l->name, wanted) != 0) continue;
    cvn_str *buf = out.release();
    compose_line(&buf, l.get());
    out.reset(buf);
    cvn_cli(a->fd, line_text::printed, cvn_str_buffer(out.get()));
    break;
  }
  return CLI_SUCCESS;
}
