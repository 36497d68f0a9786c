// Running manager actions privately and reading their output, and the parked-call notice.
#include "phone_manager_hook.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "corvane/logger.h"
#include "corvane/message.h"
#include "corvane/pbx.h"
#include "corvane/strings.h"

namespace {

// Runs manager actions inside the host and hands their output back as blocks, and watches manager
// events to tell phones of parked calls. cmihook_action empties the shared buffer and sends the
// action with api_action_hook, whose callback appends the output; cmihook_cut then copies the
// buffer and splits it for manager_block_value to search. The event hook reads its events with the
// same function. phone_manager_hook_load has to run first, since without its buffer cmihook_action
// returns -1.
constexpr size_t ACTION_OUTPUT_SIZE = 8096;
constexpr const char SEPARATOR[] = "\r\n\r\n";

constexpr const char PARKED_EVENT[] = "ParkedCall";
constexpr int PARKED_CLASS = 2;
constexpr const char SIP_PREFIX[] = "SIP/";
constexpr const char MAKER[] = "Moravi";
constexpr const char PARKED_NOTICE_EVENT[] = "moravi.parkingLot.parked";
constexpr const char EVENT_NAME_VAR[] = "X-Event-Name";
constexpr const char PARKED_NOTICE_BODY[] = "{ \"lotnumber\": \"%s\" }";
constexpr const char USERAGENT_FUNCTION[] = "SIPPEER(%s,useragent)";
constexpr const char PEER_URI[] = "sip:%s";

const char empty_text[] = "";

// Set while this thread runs an action through cmihook_action: only then is output collected.
thread_local bool collecting = false;

struct collect_scope {
  collect_scope() { collecting = true; }
  ~collect_scope() { collecting = false; }
  collect_scope(const collect_scope &) = delete;
  collect_scope &operator=(const collect_scope &) = delete;
};

// Gives the message up on the returns that come before the send.
struct msg_holder {
  cvn_msg *msg;
  ~msg_holder() { cvn_msg_destroy(msg); }
};

// The first place at the start of a line of `block` where `key` stands, ignoring case.
const char *find_key_at_line_start(const char *block, const char *key) {
  // Matching only at line starts keeps "Exten:" from being found inside "StartExten:".
  size_t keylen = strlen(key);
  if (keylen == 0) return nullptr;
  for (const char *line = block; *line;) {
    if (strncasecmp(line, key, keylen) == 0) return line;
    const char *nl = strchr(line, '\n');
    if (!nl) break;
    line = nl + 1;
  }
  return nullptr;
}

}  // namespace

struct cvn_str *api_action_output = nullptr;
// Not registered at load: cmihook_action passes it along with each action it sends.
struct cvn_manager_custom_hook api_action_hook = {"phone_method_internal_api", api_action_hook_collect, {nullptr}};
struct cvn_manager_custom_hook phone_module_eventhook = {
    "phone_module_eventhook", phone_module_eventhook_helper, {nullptr}};

int api_action_hook_collect(int, const char *, char *body) {
  // The body goes through "%s" because it may hold percent signs. The buffer is passed by address,
  // as appending may move it.
  if (collecting && api_action_output && body) cvn_str_append(&api_action_output, 0, "%s", body);
  return 0;
}

// On success the caller releases blocks and output with free; the blocks point into output. On -1
// both are null, so freeing them is harmless.
int cmihook_cut(const char *text, size_t len, struct cmihook_result *result) {
  result->block_count = 0;
  result->blocks = nullptr;
  result->output = nullptr;
  const char *first = len ? strstr(text, SEPARATOR) : nullptr;
  if (!first) return -1;
  unsigned int count = 0;
  // Steps by one character, as the cutting loop does, so overlapping separators are counted alike:
  // "\r\n\r\n\r\n" counts as two.
  for (const char *at = first; at; at = strstr(at + 1, SEPARATOR)) ++count;
  char **blocks = static_cast<char **>(calloc(count, sizeof(char *)));
  char *output = static_cast<char *>(malloc(len + 1));
  if (!blocks || !output) {
    cvn_log(LOG_ERROR, CVN_ALLOC_FAILURE_TEXT, "cmihook_action", __LINE__, __FILE__);
    free(blocks);
    free(output);
    return -1;
  }
  memcpy(output, text, len);
  output[len] = '\0';
  unsigned int recorded = 0;
  char *start = output;
  for (char *sep = strstr(start, SEPARATOR); sep; sep = strstr(start, SEPARATOR)) {
    *sep = '\0';
    if (recorded < count) blocks[recorded++] = start;
    // Only the first character of the separator was overwritten, so the next block starts with
    // "\n\r\n", blank lines the key search passes over. "A: 1\r\n\r\nB: 2\r\n\r\n" gives "A: 1"
    // and "\n\r\nB: 2". Text after the last separator becomes no block.
    start = sep + 1;
  }
  result->block_count = recorded;
  result->blocks = blocks;
  result->output = output;
  return 0;
}

int cmihook_action(const char *action, struct cmihook_result *result) {
  result->block_count = 0;
  result->blocks = nullptr;
  result->output = nullptr;
  if (!api_action_output) return -1;
  cvn_str_reset(api_action_output);
  {
    collect_scope scope;
    cvn_hook_send_action(&api_action_hook, action);
  }
  return cmihook_cut(cvn_str_buffer(api_action_output), cvn_str_strlen(api_action_output), result);
}

// Never returns null: a missing key, an empty value or one that is too long gives an empty text.
// The key includes its colon.
const char *manager_block_value(const char *block, const char *key, char *out, size_t size) {
  if (size == 0) return empty_text;
  out[0] = '\0';
  if (!block || !key) return empty_text;
  const char *at = find_key_at_line_start(block, key);
  if (!at) return empty_text;
  const char *begin = at + strlen(key);
  const char *end = strstr(begin, "\r\n");
  // The last line of a block has lost its line end to the cut, so its value runs to the
  // terminator.
  if (!end) end = begin + strlen(begin);
  while (begin < end && static_cast<unsigned char>(*begin) >= 1 && static_cast<unsigned char>(*begin) <= 32) ++begin;
  size_t len = static_cast<size_t>(end - begin);
  // A value that is too long is refused, not cut. The limit is size - 2, taken before trailing
  // blanks are removed: a buffer of 80 takes 78 characters.
  if (len == 0 || len + 1 >= size) return empty_text;
  memcpy(out, begin, len);
  out[len] = '\0';
  while (len > 0 && static_cast<unsigned char>(out[len - 1]) <= 32) out[--len] = '\0';
  return out;
}

int phone_module_eventhook_helper(int category, const char *event, char *body) {
  if (category != PARKED_CLASS || !event || strcasecmp(event, PARKED_EVENT) != 0) return 0;
  char frombuf[256];
  char extenbuf[80];
  const char *from = manager_block_value(body, "From:", frombuf, sizeof(frombuf));
  const char *exten = manager_block_value(body, "Exten:", extenbuf, sizeof(extenbuf));
  if (!*from || strncmp(from, SIP_PREFIX, strlen(SIP_PREFIX)) != 0 || !*exten) return 0;
  char peer[256];
  cvn_copy_string(peer, from + strlen(SIP_PREFIX), sizeof(peer));
  // Cuts the channel name down to the peer: "SIP/1001-0000002a" gives "1001".
  if (char *dash = strchr(peer, '-')) *dash = '\0';
  char function[300];
  int len = snprintf(function, sizeof(function), USERAGENT_FUNCTION, peer);
  if (len < 0 || static_cast<size_t>(len) >= sizeof(function)) return 0;
  char useragent[256];
  cvn_func_read(nullptr, function, useragent, sizeof(useragent));
  // Only a phone whose user agent contains the maker's name, in any case, gets the notice.
  if (!*useragent || !strcasestr(useragent, MAKER)) return 0;
  msg_holder notice{cvn_msg_alloc()};
  if (!notice.msg) return 0;
  cvn_msg_set_var_outbound(notice.msg, EVENT_NAME_VAR, PARKED_NOTICE_EVENT);
  cvn_msg_set_body(notice.msg, PARKED_NOTICE_BODY, exten);
  char to[256];
  int n = snprintf(to, sizeof(to), PEER_URI, peer);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(to)) return 0;  // a cut name could name another peer
  cvn_msg_send(notice.msg, to, nullptr);
  notice.msg = nullptr;  // the send took the reference
  return 0;
}

int phone_manager_hook_load(void) {
  if (!api_action_output) api_action_output = cvn_str_create(ACTION_OUTPUT_SIZE);  // a second load keeps it
  if (!api_action_output) return -1;
  cvn_manager_register_hook(&phone_module_eventhook);
  return 0;
}

void phone_manager_hook_unload(void) {
  // Setting the pointer to null makes later actions return -1 and lets a later load create a new
  // buffer.
  cvn_str_free(api_action_output);
  api_action_output = nullptr;
  cvn_manager_unregister_hook(&phone_module_eventhook);
}
