// The dialplan applications for playback. Registered at load, removed at unload. Both run on the
// thread of the call that executes them, keep their state on their own stack and take no lock;
// several calls may run them at once.
#include "phone_apps.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <climits>
#include <memory>
#include <string>

#include "corvane/app.h"
#include "corvane/channel.h"
#include "corvane/config.h"
#include "corvane/file.h"
#include "corvane/logger.h"
#include "corvane/pbx.h"
#include "corvane/voicemail.h"
#include "phone_file_version.h"
#include "phone_settings.h"

// Turns dialplan argument strings into calls of the host's stream control, one path for voicemail
// messages and one for plain files, and reports the outcome in channel variables. Each exec
// function copies its argument text, splits the copy in place and passes pointers into it to
// playback, so the copy has to live until playback returns. Voicemail goes through
// cvn_vm_msg_play, which is given vm_play_file_cb and its fixed keys; the other application takes
// keys, skip step and start from its arguments. playback_location_cb reports skips to the phone,
// for the second application only with option u.
PHONE_FILE_VERSION("phone_apps.cpp", "$Revision: 284 $")

namespace {

constexpr const char CONTROL_APP[] = "MoraviControlPlayback";
constexpr const char VM_APP[] = "MoraviVoicemailPlayback";

// The two usage texts are passed to cvn_log as the format itself, so neither may contain a percent
// sign.
constexpr const char VM_USAGE[] = "MoraviVoicemailPlayback requires arguments (mailbox|folder|message)\n";
constexpr const char CONTROL_USAGE[] = "MoraviControlPlayback requires an argument (filename)\n";
constexpr const char KEYS_DEBUG[] = "Forward key = %s, Rewind key = %s\n";

// Set on the channel for the dialplan to read. A return of -1 for bad arguments comes before any
// of them is set.
constexpr const char VM_STATUS_VAR[] = "VOICEMAIL_PLAYBACKSTATUS";
constexpr const char CONTROL_STATUS_VAR[] = "CPLAYBACKSTATUS";
constexpr const char CONTROL_STOPKEY_VAR[] = "CPLAYBACKSTOPKEY";
constexpr const char CONTROL_OFFSET_VAR[] = "CPLAYBACKOFFSET";
constexpr const char STATUS_SUCCESS[] = "SUCCESS";
constexpr const char STATUS_FAILED[] = "FAILED";
constexpr const char STATUS_USERSTOPPED[] = "USERSTOPPED";
constexpr const char STATUS_ERROR[] = "ERROR";
// Holds a non-negative 64-bit long: at most 19 digits and the terminator.
constexpr size_t OFFSET_TEXT_SIZE = 20;

constexpr const char NOTICE_HEADER[] = "X-Event-Name";
constexpr const char NOTICE_EVENT[] = "moravi.voicemail.play.location.change";
constexpr const char NOTICE_TYPE[] = "application/json";
constexpr const char NOTICE_BODY[] = "{ 'location': %ld }";
constexpr size_t NOTICE_BODY_SIZE = 256;

// The keys of voicemail playback.
constexpr const char VM_FWD_KEY[] = "#";
constexpr const char VM_REW_KEY[] = "*";
constexpr const char VM_STOP_KEY[] = "0";
constexpr const char VM_PAUSE_KEY[] = "0";
constexpr const char DEFAULT_FWD_KEY[] = "#";
constexpr const char DEFAULT_REW_KEY[] = "*";

constexpr int DEFAULT_SKIP_MS = 3000;
constexpr int VM_SKIP_PARTS = 5;  // a voicemail skip step is a fifth of the message, in whole seconds

// MoraviVoicemailPlayback(mailbox[@context],folder,message)
enum { VM_ARG_MAILBOX, VM_ARG_FOLDER, VM_ARG_MESSAGE, VM_ARG_COUNT };
// MoraviControlPlayback(file,skipms,fwd,rew,stop,pause,restart,options)
enum {
  CP_ARG_FILE,
  CP_ARG_SKIPMS,
  CP_ARG_FWD,
  CP_ARG_REW,
  CP_ARG_STOP,
  CP_ARG_PAUSE,
  CP_ARG_RESTART,
  CP_ARG_OPTIONS,
  CP_ARG_COUNT
};

constexpr uint64_t OPT_OFFSET = 2;  // o(N): start at N milliseconds
constexpr uint64_t OPT_NOTIFY = 4;  // u: send position notices
enum { OPT_ARG_OFFSET, OPT_ARG_COUNT };

// The table is indexed by the option letter. The second field is the argument slot plus one, so
// that 0, as for u, can mean "no argument".
constexpr std::array<cvn_app_option, CVN_APP_OPTIONS_SIZE> make_controlplayback_options() {
  std::array<cvn_app_option, CVN_APP_OPTIONS_SIZE> table{};
  table['o'] = {OPT_OFFSET, OPT_ARG_OFFSET + 1};
  table['u'] = {OPT_NOTIFY, 0};
  return table;
}
constexpr std::array<cvn_app_option, CVN_APP_OPTIONS_SIZE> controlplayback_option_table =
    make_controlplayback_options();

struct variables_deleter {
  void operator()(cvn_variable *v) const { cvn_variables_destroy(v); }
};
struct payload_deleter {
  void operator()(cvn_custom_payload *p) const { cvn_free_ptr(p); }
};

bool is_empty(const char *s) { return !s || !*s; }

// A base-10 number, cut to the range of long; 0 for a text that starts with none.
long read_number(const char *text) { return is_empty(text) ? 0 : strtol(text, nullptr, 10); }

void set_var(cvn_channel *chan, const char *name, const char *value) { cvn_setvar_helper(chan, name, value); }

// Tells the phone of the call where playback now is, after a skip backward or forward.
void playback_location_cb(cvn_channel *chan, long ms, cvn_waitstream_fr_cb_values kind) {
  if (kind != CVN_WAITSTREAM_CB_REWIND && kind != CVN_WAITSTREAM_CB_FASTFORWARD) return;
  std::unique_ptr<cvn_variable, variables_deleter> headers(cvn_variable_new(NOTICE_HEADER, NOTICE_EVENT, ""));
  // A notice that cannot be built is dropped without a word; playback does not depend on it.
  if (!headers) return;
  char body[NOTICE_BODY_SIZE];
  // The phone gets whole seconds, cut and not rounded: 12700 ms is sent as 12.
  snprintf(body, sizeof(body), NOTICE_BODY, ms / 1000);
  std::unique_ptr<cvn_custom_payload, payload_deleter> payload(
      cvn_custom_payload_sipinfo_encode(headers.get(), NOTICE_TYPE, body, nullptr));
  if (payload) cvn_indicate_data(chan, CVN_CONTROL_CUSTOM, payload.get(), cvn_custom_payload_len(payload.get()));
}

// The skip step of a message of `duration` seconds, in milliseconds.
int vm_skip_ms(int duration) {
  // The division drops the rest: 23 seconds give 4 parts and a step of 4000 ms. A message of 4
  // seconds gives 0 parts, and as a step of 0 would not move, 3000 ms is used.
  const long long parts = duration / VM_SKIP_PARTS;
  if (parts == 0) return DEFAULT_SKIP_MS;
  // Computed in long long because the product can pass the range of int: 2147483647 seconds give
  // 429496729 parts, or 429496729000 ms, which is cut to INT_MAX.
  const long long ms = parts * 1000;
  return ms > INT_MAX ? INT_MAX : ms < INT_MIN ? INT_MIN : static_cast<int>(ms);
}

// Plays one message file for cvn_vm_msg_play. It starts at 0, has no restart key and takes its
// skip step from the duration. The position is a local that is dropped on return, so voicemail
// reports no end offset.
int vm_play_file_cb(cvn_channel *chan, const char *file, int duration) {
  long position = 0;
  return cvn_control_streamfile_w_cb(chan, file, VM_FWD_KEY, VM_REW_KEY, VM_STOP_KEY, VM_PAUSE_KEY, nullptr,
                                     vm_skip_ms(duration), &position, playback_location_cb);
}

// Arguments are checked before the call is answered, so a bad line returns -1 and leaves the call
// as it was. Once playback has been tried the return is 0 either way, and a failure shows only in
// the status variable.
int vm_play_exec(cvn_channel *chan, const char *data) {
  if (is_empty(data)) {
    cvn_log(LOG_WARNING, VM_USAGE);
    return -1;
  }
  // The split writes into the text and data is const, hence the copy; args then points into it.
  std::string copy = data;
  char *args[VM_ARG_COUNT] = {};
  __cvn_app_separate_args(copy.data(), ',', 1, args, VM_ARG_COUNT);
  // A field the text does not reach stays null: "100@default,INBOX" has no message and is refused
  // here.
  if (is_empty(args[VM_ARG_MAILBOX]) || is_empty(args[VM_ARG_MESSAGE]) || is_empty(args[VM_ARG_FOLDER])) {
    cvn_log(LOG_WARNING, VM_USAGE);
    return -1;
  }
  if (cvn_channel_state(chan) != CVN_STATE_UP) cvn_answer(chan);
  char *mailbox = args[VM_ARG_MAILBOX];
  char *context = strchr(mailbox, '@');
  // "100@default" becomes mailbox "100" and context "default". Without an "@" the context is
  // passed as null.
  if (context) *context++ = '\0';
  const int res = cvn_vm_msg_play(chan, mailbox, context, args[VM_ARG_FOLDER], args[VM_ARG_MESSAGE], vm_play_file_cb);
  set_var(chan, VM_STATUS_VAR, res == 0 ? STATUS_SUCCESS : STATUS_FAILED);
  return 0;
}

// The keys a MoraviControlPlayback run plays with, after the key rules.
struct control_keys {
  // The pointers lead into the argument copy of controlplayback_exec or to the default key
  // constants. Nothing is owned here, so the struct must not outlive that copy.
  const char *fwd = nullptr;
  const char *rew = nullptr;
  const char *stop = nullptr;
  const char *pause = nullptr;
  const char *restart = nullptr;
};

// Drops a key field that does not start with "#", "*" or a digit (with its warning); remembers the
// first character of a field that is kept.
void check_key(const char *&field, const char *warning, char &remembered) {
  // A field not given is no mistake: no warning, and the remembered character stays as it was.
  if (is_empty(field)) return;
  // Only the first character decides: "#9" is kept whole, "x#" is dropped.
  const char c = field[0];
  if (c == '#' || c == '*' || (c >= '0' && c <= '9')) {
    remembered = c;
    return;
  }
  cvn_log(LOG_WARNING, "%s", warning);
  field = nullptr;
}

control_keys control_keys_of(char **args) {
  control_keys k{args[CP_ARG_FWD], args[CP_ARG_REW], args[CP_ARG_STOP], args[CP_ARG_PAUSE], args[CP_ARG_RESTART]};
  char remembered = '\0';
  // The checks share one remembered character and each kept field overwrites it, so after the five
  // calls it belongs to the last kept field. The order of the calls therefore matters.
  check_key(k.fwd, "Invalid fast forward key specified.\n", remembered);
  check_key(k.rew, "Invalid rewind key specified.\n", remembered);
  check_key(k.stop, "Invalid stop specified.\n", remembered);
  check_key(k.pause, "Invalid pause key specified.\n", remembered);
  check_key(k.restart, "Invalid restart key specified.\n", remembered);
  // With only stop given, as "#", the remembered character is "#": forward stays unset and does
  // not take the stop key, while rewind still gets "*".
  if (is_empty(k.fwd) && remembered != '#') k.fwd = DEFAULT_FWD_KEY;
  if (is_empty(k.rew) && remembered != '*') k.rew = DEFAULT_REW_KEY;
  return k;
}

int controlplayback_exec(cvn_channel *chan, const char *data) {
  std::string copy = data ? data : "";
  char *args[CP_ARG_COUNT] = {};
  if (copy.empty() || __cvn_app_separate_args(copy.data(), ',', 1, args, CP_ARG_COUNT) == 0) {
    cvn_log(LOG_WARNING, CONTROL_USAGE);
    return -1;
  }
  // A missing step, a text that is no number and a literal 0 all read as 0 and take the default of
  // 3000 ms.
  const long skip_value = read_number(args[CP_ARG_SKIPMS]);
  // Cut to the range of int before the cast, since long can be wider: 3000000000 gives INT_MAX and
  // not a wrapped negative step.
  const int skipms = skip_value == 0        ? DEFAULT_SKIP_MS
                     : skip_value > INT_MAX ? INT_MAX
                     : skip_value < INT_MIN ? INT_MIN
                                            : static_cast<int>(skip_value);
  const control_keys k = control_keys_of(args);
  // Either key can be null after the key rules, and null must not reach a %s.
  if (cvn_debug_enabled(PHONE_MODULE_NAME, 1)) cvn_log(LOG_DEBUG, KEYS_DEBUG, k.fwd ? k.fwd : "", k.rew ? k.rew : "");

  cvn_flags opts = {0};
  char *opt_args[OPT_ARG_COUNT] = {};
  if (!is_empty(args[CP_ARG_OPTIONS]))
    cvn_app_parse_options(controlplayback_option_table.data(), &opts, opt_args, args[CP_ARG_OPTIONS]);
  // o(5000) starts five seconds in. An o without a number leaves its slot null, which reads as 0.
  long position = cvn_test_flag(&opts, OPT_OFFSET) ? read_number(opt_args[OPT_ARG_OFFSET]) : 0;

  const char *file = args[CP_ARG_FILE];
  // Both calls take the same arguments; only the callback differs. The position goes in as the
  // start and is read again below for the offset variable.
  const int r = cvn_test_flag(&opts, OPT_NOTIFY)
                    ? cvn_control_streamfile_w_cb(chan, file, k.fwd, k.rew, k.stop, k.pause, k.restart, skipms,
                                                  &position, playback_location_cb)
                    : cvn_control_streamfile(chan, file, k.fwd, k.rew, k.stop, k.pause, k.restart, skipms, &position);
  int result = 0;
  // r must be above 0 because strchr would match the terminator for 0. The upper bound is there
  // because strchr narrows its argument to char: 291 would turn into 35, which is "#".
  if (r > 0 && !is_empty(k.stop) && r <= UCHAR_MAX && strchr(k.stop, r)) {
    set_var(chan, CONTROL_STATUS_VAR, STATUS_USERSTOPPED);
    char key[2] = {static_cast<char>(r), '\0'};
    set_var(chan, CONTROL_STOPKEY_VAR, key);
  } else if (r >= 0) {
    set_var(chan, CONTROL_STATUS_VAR, STATUS_SUCCESS);
    // A key that ended playback but is no stop key is passed on as the return value; a stop key is
    // used up here and gives 0.
    result = r;
  } else {
    // The result stays 0, so the error is reported through the variable alone.
    set_var(chan, CONTROL_STATUS_VAR, STATUS_ERROR);
  }
  char offset[OFFSET_TEXT_SIZE];
  snprintf(offset, sizeof(offset), "%ld", position);
  set_var(chan, CONTROL_OFFSET_VAR, offset);
  return result;
}

}  // namespace

int phone_apps_load(void) {
  // Both registrations are tried even if the first fails; the results are joined by OR, so the
  // return is 0 only when both gave 0.
  int res = cvn_register_application2(CONTROL_APP, controlplayback_exec, nullptr, nullptr, nullptr);
  res |= cvn_register_application2(VM_APP, vm_play_exec, nullptr, nullptr, nullptr);
  return res;
}

int phone_apps_unload(void) {
  int res = cvn_unregister_application(CONTROL_APP);
  res |= cvn_unregister_application(VM_APP);
  return res;
}
