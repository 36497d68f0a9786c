/* Calls: a channel per call, with its name, state and variables (cvn_setvar_helper). */
#ifndef CORVANE_CHANNEL_H
#define CORVANE_CHANNEL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cvn_channel;
struct cvn_variable;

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

/* Indications sent to the phone of a call. */
#define CVN_CONTROL_CUSTOM 200 /* data: a payload of cvn_custom_payload_sipinfo_encode */

/* A custom indication's payload: opaque, cvn_custom_payload_len bytes long. */
struct cvn_custom_payload;
/* A payload that asks for a SIP INFO request to the call's peer, with one header per variable of
 * `headers` (name: value), the content type and the body. `useragent_filter`, when not NULL,
 * limits the request to peers whose User-Agent contains it. NULL when it cannot be made (NULL or
 * empty content type or body, a header that cannot be written in SIP, no memory). Free it with
 * cvn_free_ptr. */
struct cvn_custom_payload *cvn_custom_payload_sipinfo_encode(struct cvn_variable *headers, const char *content_type,
                                                             const char *content, const char *useragent_filter);
/* The size of a payload in bytes. */
size_t cvn_custom_payload_len(const struct cvn_custom_payload *payload);
/* Sends an indication to the call's phone; with CVN_CONTROL_CUSTOM the payload goes out as its SIP
 * INFO request over UDP. 0 when it was sent, -1 otherwise (an unknown condition, a payload that
 * does not decode, a call that has hung up or whose peer is gone or filtered out). */
int cvn_indicate_data(struct cvn_channel *chan, int condition, const void *data, size_t datalen);

#ifdef __cplusplus
}
#endif

#endif
