// Line options: one interpreter for the host's SIP and users sections and the module's own line
// sections, the reset a listing phone gives its lines, and mailboxes from the voicemail
// configuration.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "corvane/config.h"
#include "phone_user_config.h"
#include "phone_ref.h"
#include "phone_utils.h"
#include "scoped_lock.h"

namespace {

using text_field = const char *phone_line::*;
using u32_field = uint32_t phone_line::*;
using i32_field = int32_t phone_line::*;

// Picks the branch of apply for a table row, and with it the member pointers that row has to
// carry.
enum class line_opt {
  text,       // the value as it stands
  address,    // the value; then an empty port becomes "5060"
  host,       // a value other than "dynamic" sets LINE_FLAG_NO_REGISTER
  transport,  // "udp" 0, "tcp" 1; anything else fails
  number,     // unsigned decimal; fails without a digit
  reg,        // LINE_FLAG_NO_REGISTER := the host's false test
};

// One row of the table below. Members left out stay null and apply follows them untested, so a row
// must fill the ones its kind uses: an address row needs both text and port, a transport row only
// transport.
struct line_option {
  const char *key;
  line_opt kind;
  text_field text = nullptr;  // text and address (the address); address: port in `port`
  text_field port = nullptr;
  u32_field number = nullptr;
  i32_field transport = nullptr;
};

// Kept as text because the port fields are string fields like the addresses.
constexpr const char *DEFAULT_SIP_PORT = "5060";

// Tested in order; the first key that matches (ignoring case) decides.
const line_option line_options[] = {
    {"secret", line_opt::text, &phone_line::secret},
    {"callerid", line_opt::text, &phone_line::callerid},
    {"host", line_opt::host},
    {"first_name", line_opt::text, &phone_line::first_name},
    {"last_name", line_opt::text, &phone_line::last_name},
    {"title", line_opt::text, &phone_line::title},
    {"line_label", line_opt::text, &phone_line::line_label},
    {"location", line_opt::text, &phone_line::location},
    {"language", line_opt::text, &phone_line::language},
    {"digit_map", line_opt::text, &phone_line::digit_map},
    {"mailbox", line_opt::text, &phone_line::mailbox},
    {"voicemail_uri", line_opt::text, &phone_line::voicemail_uri},
    {"context", line_opt::text, &phone_line::context},
    {"exten", line_opt::text, &phone_line::exten},
    {"extension", line_opt::text, &phone_line::exten},
    {"outboundproxy_address", line_opt::address, &phone_line::outboundproxy_address, &phone_line::outboundproxy_port},
    {"outboundproxy_port", line_opt::text, &phone_line::outboundproxy_port},
    {"transport", line_opt::transport, nullptr, nullptr, nullptr, &phone_line::transport},
    {"secondary_server_transport", line_opt::transport, nullptr, nullptr, nullptr,
     &phone_line::secondary_server_transport},
    {"reregistration_timeout", line_opt::number, nullptr, nullptr, &phone_line::reregistration_timeout},
    {"registration_retry_interval", line_opt::number, nullptr, nullptr, &phone_line::registration_retry_interval},
    {"registration_max_retries", line_opt::number, nullptr, nullptr, &phone_line::registration_max_retries},
    {"server_address", line_opt::address, &phone_line::server_address, &phone_line::server_port},
    {"server_port", line_opt::text, &phone_line::server_port},
    {"secondary_server_address", line_opt::address, &phone_line::secondary_server_address,
     &phone_line::secondary_server_port},
    {"secondary_server_port", line_opt::text, &phone_line::secondary_server_port},
    {"userid", line_opt::text, &phone_line::userid},
    {"authname", line_opt::text, &phone_line::authname},
    {"register", line_opt::reg},
};

// Every text option a reset empties (context is reset to the default line context instead).
const text_field reset_texts[] = {
    &phone_line::secret,
    &phone_line::callerid,
    &phone_line::mailbox,
    &phone_line::exten,
    &phone_line::first_name,
    &phone_line::last_name,
    &phone_line::title,
    &phone_line::line_label,
    &phone_line::location,
    &phone_line::language,
    &phone_line::digit_map,
    &phone_line::outboundproxy_address,
    &phone_line::outboundproxy_port,
    &phone_line::voicemail_uri,
    &phone_line::server_address,
    &phone_line::server_port,
    &phone_line::secondary_server_address,
    &phone_line::secondary_server_port,
    &phone_line::authname,
    &phone_line::userid,
};

// The mailbox is written as requests expect it to be (phone_line_mailbox_write), the extension as
// the index of extensions follows it (phone_line_exten_write).
void set_text(phone_line *line, text_field f, const char *value) {
  if (f == &phone_line::mailbox) {
    phone_line_mailbox_write(line, value);
    return;
  }
  if (f == &phone_line::exten) {
    phone_line_exten_write(line, value);
    return;
  }
  __cvn_string_field_set(&line->__field_pool, &(line->*f), value);
}

// Changes only the given bit and leaves the others as they were: with flags 5 and flag 4, off
// gives 1 and on gives 5.
void set_flag(phone_line *line, uint8_t flag, bool on) {
  line->flags = static_cast<uint8_t>(on ? (line->flags | flag) : (line->flags & ~flag));
}

// A refused value returns -1 before anything is stored, so the line keeps its previous setting.
int apply(const line_option &o, const char *value, phone_line *line) {
  switch (o.kind) {
    case line_opt::text:
      set_text(line, o.text, value);
      return 0;
    case line_opt::address:
      set_text(line, o.text, value);
      // Tests the port stored so far, which makes either order of the two options work: a port of
      // 5080 read first is kept, and one read later replaces the 5060 written here.
      if (!(line->*o.port)[0]) set_text(line, o.port, DEFAULT_SIP_PORT);
      return 0;
    case line_opt::host:
      // "dynamic" does not clear the flag. Since register writes the same flag, the later of the
      // two options in a section decides.
      if (strcasecmp(value, "dynamic")) set_flag(line, LINE_FLAG_NO_REGISTER, true);
      return 0;
    case line_opt::transport:
      if (!strcasecmp(value, "udp")) {
        line->*o.transport = 0;
      } else if (!strcasecmp(value, "tcp")) {
        line->*o.transport = 1;
      } else {
        return -1;
      }
      return 0;
    case line_opt::number: {
      unsigned n = 0;
      // Parsed into a local, so a failure leaves the field alone. Text after the digits is
      // ignored: "30s" stores 30, "abc" fails.
      if (sscanf(value, "%u", &n) != 1) return -1;
      line->*o.number = n;
      return 0;
    }
    case line_opt::reg:
      // The flag is the inverse of the option: a false value sets it, and another value clears it
      // even after a host option has set it.
      set_flag(line, LINE_FLAG_NO_REGISTER, cvn_false(value) & 1);
      return 0;
  }
  // Reached only by a kind outside the enum, as each case above returns.
  return -1;
}

}  // namespace

// A null value is treated as empty: it empties a text option, while transport and number options
// refuse it.
int set_line_option(const char *key, const char *value, phone_line *line) {
  if (!key) return -1;
  if (!value) value = "";
  for (const line_option &o : line_options)
    if (!strcasecmp(key, o.key)) return apply(o, value, line);
  return -1;
}

// Has to run before a section is applied, not after. The emptied ports matter to that next pass:
// an address option supplies 5060 only when it finds no port, so a port left from an earlier
// configuration would otherwise survive.
void set_line_defaults(phone_line *line) {
  phone_object_lock lock(line);
  for (text_field f : reset_texts) set_text(line, f, "");
  // default_line_context is guarded by users_cfg_lock, so the caller needs that lock besides the
  // line lock taken here.
  set_text(line, &phone_line::context, default_line_context);
  line->reregistration_timeout = 0;
  line->registration_retry_interval = 0;
  line->registration_max_retries = 0;
  line->mailbox_priority = 0;
  // Zero is the value that "udp" gives, so both transports fall back to UDP.
  line->transport = 0;
  line->secondary_server_transport = 0;
  // A host option can only set this flag, so without clearing it here a line that went back to
  // "dynamic" would stay unregistered.
  set_flag(line, LINE_FLAG_NO_REGISTER, false);
}

int set_mailbox(const char *name, const char *context) {
  if (!name || !*name) return -1;
  phone_ref<phone_line> line(phone_line_find(name));
  if (!line) return -1;
  phone_object_lock lock(line.get());
  char mailbox[1024];
  phone_format_text(mailbox, sizeof(mailbox), "%s@%s", name, context ? context : "");
  set_line_option("mailbox", mailbox, line.get());
  return 0;
}
