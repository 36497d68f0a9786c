// The line accounts of the configuration document: one account element per line slot whose line
// exists and is of the slot's kind, internal accounts on this server and external ones on their
// own servers.
#include "corvane/object.h"
#include "phone_doc_writer.h"
#include "phone_user.h"
#include "phone_user_texts.h"
#include "phone_ref.h"
#include "scoped_lock.h"

namespace {

// Every fragment of an account element, in document order.
namespace acct {
// Opens the tag only. Each attribute follows on a line of its own until attributes_close, and the
// host elements come between that and close.
constexpr const char open[] = "<account conflict=\"freeze\" \n";
constexpr const char index[] = "index=\"%d\"\n";
constexpr const char no_visual_voicemail[] = "visual_voicemail=\"0\"\n";
constexpr const char voicemail[] = "voicemail=\"%s\"\n";
constexpr const char visual_voicemail[] = "visual_voicemail=\"1\"\n";
constexpr const char account_id[] = "account_id=\"%s\"\n";
constexpr const char username[] = "username=\"%s\"\n";
constexpr const char authname[] = "authname=\"%s\"\n";
constexpr const char caller_id[] = "caller_id=\"%s\"\n";
constexpr const char line_label[] = "line_label=\"%s\"\n";
constexpr const char password[] = "password=\"%s\"\n";
constexpr const char passcode[] = "passcode=\"%s\"\n";
constexpr const char number[] = "number=\"%s\"\n";
constexpr const char server[] = "server=\"%s\"\n";
constexpr const char dial_plan[] = "dial_plan=\"%s\"\n";
constexpr const char display[] = "display=\"%s\"\n";
constexpr const char first_name[] = "first_name=\"%s\"\n";
constexpr const char last_name[] = "last_name=\"%s\"\n";
constexpr const char title[] = "title=\"%s\"\n";
constexpr const char status[] = "status=\"%s\"\n";
constexpr const char type[] = "type=\"%s\"\n";
constexpr const char type_display[] = "type_display=\"%s\"\n";
constexpr const char lang_locale[] = "lang_locale=\"%s\"\n";
constexpr const char location[] = "location=\"%s\"\n";
// Names the line's hint extension.
constexpr const char subscription_extension[] = "subscription_extension=\"" PHONE_HINT_EXTEN_FMT "\"\n";
constexpr const char outbound_proxy[] = "outbound_proxy=\"%s\"\n";
constexpr const char outbound_port[] = "outbound_port=\"%s\"\n";
// Has no newline because attributes_close follows directly, giving register="1" and the closing
// bracket on one line. It therefore has to stay the last attribute.
constexpr const char register_flag[] = "register=\"%d\"";
constexpr const char attributes_close[] = ">\n";
constexpr const char close[] = "</account>\n";

constexpr const char status_active[] = "1";
constexpr const char type_internal[] = "sip";
constexpr const char type_external[] = "sip | external";
constexpr const char type_display_sip[] = "SIP Extension";
constexpr const char default_proxy_port[] = "5060";

// Host elements: the opening differs, the rest is shared.
constexpr const char host_primary[] = "<host_primary server=\"%s\" ";
constexpr const char host_alternate[] = "<host_alternate server=\"%s\" ";
constexpr const char host_port[] = "port=\"%s\" ";
constexpr const char host_transport[] = "transport=\"%s\" ";
constexpr const char host_reregister[] = "reregister=\"%u\" ";
constexpr const char host_retry[] = "retry=\"%u\" ";
constexpr const char host_num_retries[] = "num_retries=\"%u\" ";
constexpr const char host_close[] = "/>\n";
constexpr const char transport_tcp[] = "tcp";
constexpr const char transport_udp[] = "udp";
}  // namespace acct

// The first of two texts that is set.
const char *either(const char *first, const char *second) { return first[0] ? first : second; }

// One host element; the line's registration numbers go into the primary and the alternate alike.
void write_host(phone_doc_writer &w, const char *opening, const phone_line *l, const char *server, const char *port,
                int32_t transport) {
  // The opening is used as a format, so it must hold exactly one text placeholder, for the server.
  w.putf(opening, w.esc(server));
  w.putf(acct::host_port, w.esc(port));
  // Zero selects udp and any other value tcp. The transport is a parameter of its own because a
  // line keeps a separate one for its secondary server.
  w.putf(acct::host_transport, transport ? acct::transport_tcp : acct::transport_udp);
  // A registration number of zero counts as not set, and its attribute is left out of the element.
  if (l->reregistration_timeout) w.putf(acct::host_reregister, l->reregistration_timeout);
  if (l->registration_retry_interval) w.putf(acct::host_retry, l->registration_retry_interval);
  if (l->registration_max_retries) w.putf(acct::host_num_retries, l->registration_max_retries);
  w.put(acct::host_close);
}

void write_outbound_proxy(phone_doc_writer &w, const phone_line *l) {
  // The address decides: without it a stored port is not written either. With an address and no
  // port, the port becomes 5060.
  if (!l->outboundproxy_address[0]) return;
  w.putf(acct::outbound_proxy, w.esc(l->outboundproxy_address));
  w.putf(acct::outbound_port, w.esc(either(l->outboundproxy_port, acct::default_proxy_port)));
}

// The attributes every account carries in the same order: how the line shows, who it belongs
// to and its kind. The caller holds the line's lock.
void write_line_identity(phone_doc_writer &w, const phone_line *l, const char *type) {
  // The display attribute is the line's name, even when first and last name are set.
  w.putf(acct::display, w.esc(l->name));
  w.putf(acct::first_name, w.esc(l->first_name));
  w.putf(acct::last_name, w.esc(l->last_name));
  w.putf(acct::title, w.esc(l->title));
  w.putf(acct::status, acct::status_active);
  w.putf(acct::type, type);
  w.putf(acct::type_display, acct::type_display_sip);
  w.putf(acct::lang_locale, w.esc(l->language));
  w.putf(acct::location, w.esc(l->location));
}

// The caller holds the line's lock.
void write_internal(phone_doc_writer &w, const phone_line *l, int index, const char *server, const char *port) {
  w.put(acct::open);
  w.putf(acct::index, index);
  // Only the account with index 0 carries voicemail attributes. A voicemail URI wins: it is
  // written with visual voicemail off. A mailbox alone turns visual voicemail on, and with neither
  // both attributes are missing. A line at index 1 gets none of them, even if it has a mailbox.
  if (index == 0 && l->voicemail_uri[0]) {
    w.put(acct::no_visual_voicemail);
    w.putf(acct::voicemail, w.first(l->voicemail_uri));
  } else if (index == 0 && l->mailbox[0]) {
    w.put(acct::visual_voicemail);
  }
  w.putf(acct::account_id, w.esc(l->name));
  w.putf(acct::username, w.esc(l->name));
  w.putf(acct::password, w.esc(l->secret));
  w.putf(acct::passcode, w.esc(l->secret));
  w.putf(acct::caller_id, w.esc(l->callerid));
  w.putf(acct::number, w.esc(l->name));
  w.putf(acct::server, w.esc(server));
  w.putf(acct::dial_plan, w.esc(l->digit_map));
  write_line_identity(w, l, acct::type_internal);
  w.putf(acct::authname, w.esc(l->name));
  w.putf(acct::line_label, w.esc(either(l->line_label, l->name)));
  w.putf(acct::subscription_extension, w.esc(l->name));
  write_outbound_proxy(w, l);
  // The flag is negative, so it is turned round here: a line with LINE_FLAG_NO_REGISTER gets 0,
  // any other 1.
  w.putf(acct::register_flag, (l->flags & LINE_FLAG_NO_REGISTER) ? 0 : 1);
  w.put(acct::attributes_close);
  write_host(w, acct::host_primary, l, server, port, l->transport);
  w.put(acct::close);
}

// The caller holds the line's lock.
void write_external(phone_doc_writer &w, const phone_line *l, int index, const char *server, const char *port) {
  w.put(acct::open);
  w.putf(acct::index, index);
  // Visual voicemail is off for every external account, whatever its index, and the voicemail
  // attribute is written even when the URI is empty.
  w.put(acct::no_visual_voicemail);
  w.putf(acct::voicemail, w.first(l->voicemail_uri));
  w.putf(acct::username, w.esc(either(l->userid, l->name)));
  // Each attribute has its own chain of fallbacks ending at the line's name. For a line named
  // "trunk1" with userid "4477" and no authname, label or exten, the username, authname and label
  // all become "4477", while the number, which does not look at userid, becomes "trunk1".
  w.putf(acct::authname, w.esc(either(l->authname, either(l->userid, l->name))));
  w.putf(acct::caller_id, w.esc(l->callerid));
  w.putf(acct::line_label, w.esc(either(l->line_label, either(l->exten, either(l->userid, l->name)))));
  w.putf(acct::password, w.esc(l->secret));
  w.putf(acct::passcode, w.esc(l->secret));
  w.putf(acct::number, w.esc(either(l->exten, l->name)));
  w.putf(acct::dial_plan, w.esc(l->digit_map));
  write_line_identity(w, l, acct::type_external);
  write_outbound_proxy(w, l);
  w.putf(acct::register_flag, (l->flags & LINE_FLAG_NO_REGISTER) ? 0 : 1);
  w.put(acct::attributes_close);
  // Address and port fall back separately: a line with an address but no port is written with its
  // own address and the port passed in.
  write_host(w, acct::host_primary, l, either(l->server_address, server), either(l->server_port, port), l->transport);
  // The alternate host exists only with a secondary address. Its port and transport are the line's
  // secondary values, with no fallback to the primary ones.
  if (l->secondary_server_address[0])
    write_host(w, acct::host_alternate, l, l->secondary_server_address, l->secondary_server_port,
               l->secondary_server_transport);
  w.put(acct::close);
}

using account_writer = void (*)(phone_doc_writer &, const phone_line *, int, const char *, const char *);

// Looks the slot's line up and writes its account when the line is of the slot's kind. True when
// an account was written.
bool add_line_account(phone_doc_writer &w, const char *line_name, bool external, int index, const char *server,
                      const char *port) {
  phone_ref<phone_line> line(phone_line_find(line_name));
  // A slot may name a line that does not exist; it then writes nothing and uses up no index.
  if (!line) return false;
  // Held until the account is complete, because the writers read the line's texts directly. Being
  // declared after the reference, it is released first.
  phone_object_lock lock(line.get());
  // The comparison with zero turns the flag bit into a bool that can be set against external. A
  // slot marked external whose line is internal gives false here, and so does the reverse.
  if (((line->flags & LINE_FLAG_EXTERNAL) != 0) != external) return false;
  account_writer write = external ? write_external : write_internal;
  write(w, line.get(), index, server, port);
  return true;
}

bool add_internal_line_account(phone_doc_writer &w, const char *line_name, int index, const char *server,
                               const char *port) {
  return add_line_account(w, line_name, false, index, server, port);
}

bool add_external_line_account(phone_doc_writer &w, const char *line_name, int index, const char *server,
                               const char *port) {
  return add_line_account(w, line_name, true, index, server, port);
}

}  // namespace

void phone_config_doc_accounts(cvn_str **out, const phone_user_line_slot *slots, int count, const char *server,
                               const char *port) {
  // Writes to the caller's string, which must already have the accounts element open; the caller
  // closes it as well.
  phone_doc_writer w(out);
  // Counts accounts written, not slots. With "100" in slot 0, slot 1 empty, an unknown line in
  // slot 2 and "200" in slot 3, the accounts get index 0 and 1. If slot 0 writes nothing, the next
  // account takes index 0 and with it the voicemail attributes of write_internal.
  int index = 0;
  for (int i = 0; i < count; ++i) {
    const phone_user_line_slot &slot = slots[i];
    if (!slot.name[0]) continue;
    // The slot's flag says which kind is expected; the line's own flag is checked against it in
    // add_line_account.
    bool written = (slot.flags & SLOT_FLAG_EXTERNAL) ? add_external_line_account(w, slot.name, index, server, port)
                                                     : add_internal_line_account(w, slot.name, index, server, port);
    if (written) ++index;
  }
}
