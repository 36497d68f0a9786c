/* Presence states of named providers ("CustomPresence:<name>" and the like). */
#ifndef CORVANE_PRESENCE_H
#define CORVANE_PRESENCE_H

#ifdef __cplusplus
extern "C" {
#endif

/* The host's presence-state codes. A code of 0 or less means the provider has no state. */
enum cvn_presence_state_code {
  CVN_PRESENCE_INVALID = -1,
  CVN_PRESENCE_NOT_SET = 0,
  CVN_PRESENCE_UNAVAILABLE = 1,
  CVN_PRESENCE_AVAILABLE = 2,
  CVN_PRESENCE_AWAY = 3,
  CVN_PRESENCE_XA = 4,
  CVN_PRESENCE_CHAT = 5,
  CVN_PRESENCE_DND = 6,
};

/* The current state of `provider`. `subtype` and `message` (either may be NULL) receive heap
 * copies (free with free()) of the stored subtype and message, or NULL when there is none or the
 * provider has no state. A provider never written reports CVN_PRESENCE_NOT_SET. */
enum cvn_presence_state_code cvn_presence_state(const char *provider, char **subtype, char **message);

/* The name of a state code ("not_set", "unavailable", "available", "away", "xa", "chat", "dnd");
 * "" for a code outside the table. */
const char *cvn_presence_state2str(enum cvn_presence_state_code state);

/* The code of a state name (any letter case); CVN_PRESENCE_INVALID for an unknown or NULL name. */
enum cvn_presence_state_code cvn_presence_state_val(const char *val);

#ifdef __cplusplus
}
#endif

#endif
