/* Calls: a channel per call, with its name, state and variables (cvn_setvar_helper). */
#ifndef CORVANE_CHANNEL_H
#define CORVANE_CHANNEL_H

#ifdef __cplusplus
extern "C" {
#endif

struct cvn_channel;

/* Channel states. */
#define CVN_STATE_DOWN 0
#define CVN_STATE_UP 6

/* The channel's name, such as "SIP/1234-0000000a"; valid while the call lives. */
const char *cvn_channel_name(const struct cvn_channel *chan);
/* Its state (CVN_STATE_...). */
int cvn_channel_state(const struct cvn_channel *chan);
/* Answers the call: its state becomes CVN_STATE_UP. 0, or -1 once the call has hung up. */
int cvn_answer(struct cvn_channel *chan);
/* Whether the call has been hung up (its application should return). */
int cvn_check_hangup(struct cvn_channel *chan);

#ifdef __cplusplus
}
#endif

#endif
