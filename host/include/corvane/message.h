/* Host message objects (text messages routed through the dialplan) and message technologies. */
#ifndef CORVANE_MESSAGE_H
#define CORVANE_MESSAGE_H

#ifdef __cplusplus
extern "C" {
#endif

/* A reference-counted message: to, from, body, the dialplan context and extension it is routed
 * to, and named variables. Variable names compare without regard to case. A variable is either
 * inbound (set with cvn_msg_set_var: visible to the dialplan and to cvn_msg_get_var) or outbound
 * (cvn_msg_set_var_outbound, or marked by "MESSAGE(custom_data)=mark_all_outbound"): outbound
 * variables are also sent along as headers by a technology such as SIP. */
struct cvn_msg;

/* A new empty message with one reference for the caller, or NULL on allocation failure. */
struct cvn_msg *cvn_msg_alloc(void);
/* Adds a reference and returns the message (NULL for NULL). Counting references is not a change
 * of the message, so a technology's callback may take one on the const message it is given. */
struct cvn_msg *cvn_msg_ref(const struct cvn_msg *msg);
/* Drops one reference (NULL is accepted); the message is freed with its last. Returns NULL. */
struct cvn_msg *cvn_msg_destroy(struct cvn_msg *msg);

/* Setters of the fixed fields take a printf format; 0 on success, -1 on failure. */
int cvn_msg_set_to(struct cvn_msg *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cvn_msg_set_from(struct cvn_msg *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cvn_msg_set_body(struct cvn_msg *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cvn_msg_set_context(struct cvn_msg *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int cvn_msg_set_exten(struct cvn_msg *msg, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Getters: the text lives as long as the message and that field stays unchanged; "" when unset
 * (never NULL), except cvn_msg_get_body, which gives NULL when no body was set. */
const char *cvn_msg_get_to(const struct cvn_msg *msg);
const char *cvn_msg_get_from(const struct cvn_msg *msg);
const char *cvn_msg_get_body(const struct cvn_msg *msg);
const char *cvn_msg_get_context(const struct cvn_msg *msg);
const char *cvn_msg_get_exten(const struct cvn_msg *msg);

/* Sets (replaces) an inbound variable; a NULL value removes it, while an empty value is kept as
 * one (a header present without a value is not an absent header). 0, or -1 on failure. */
int cvn_msg_set_var(struct cvn_msg *msg, const char *name, const char *value);
/* As cvn_msg_set_var, but the variable is outbound. */
int cvn_msg_set_var_outbound(struct cvn_msg *msg, const char *name, const char *value);
/* The value of a variable (inbound or outbound), or NULL when absent. Valid while the message
 * lives and the variable is not changed. */
const char *cvn_msg_get_var(const struct cvn_msg *msg, const char *name);

/* Iteration over a snapshot of the variables, in the order they were first set. */
struct cvn_msg_var_iterator;
struct cvn_msg_var_iterator *cvn_msg_var_iterator_init(const struct cvn_msg *msg);
/* 1 and the next variable (texts valid until the iterator is destroyed), or 0 at the end.
 * `outbound` may be NULL. */
int cvn_msg_var_iterator_next(struct cvn_msg_var_iterator *iter, const char **name, const char **value, int *outbound);
/* As above, skipping inbound variables. */
int cvn_msg_var_iterator_next_outbound(struct cvn_msg_var_iterator *iter, const char **name, const char **value);
void cvn_msg_var_iterator_destroy(struct cvn_msg_var_iterator *iter);

/* Routes the message through the dialplan (its context and extension, priority 1 onwards) on a
 * host thread, after this call returns; messages are routed in the order they were queued. The
 * caller's reference passes to the host in every case (also when -1 is returned). */
int cvn_msg_queue(struct cvn_msg *msg);

/* Sends the message now through the technology named by the scheme of `to` ("sip:...",
 * "moravi_phone:..."); `from` may be NULL. The caller's reference passes to the host in every case.
 * 0 when the technology accepted it, -1 otherwise. */
int cvn_msg_send(struct cvn_msg *msg, const char *to, const char *from);

/* A message technology: `msg_send` is called on the sending thread with the message, the
 * destination and the origin (either may be ""). A reference (cvn_msg_ref) keeps the message
 * alive but not unchanged: the dialplan goes on with it once the callback returns, so a
 * technology that reads it later reads a copy it takes in the callback. */
struct cvn_msg_tech {
  const char *name;
  int (*msg_send)(const struct cvn_msg *msg, const char *to, const char *from);
};

/* Registers a technology by name (names compare without regard to case); -1 when the name is
 * taken or the record is incomplete. Unregistering waits for sends through it that are running
 * and returns -1 when it was not registered. */
int cvn_msg_tech_register(const struct cvn_msg_tech *tech);
int cvn_msg_tech_unregister(const struct cvn_msg_tech *tech);

#ifdef __cplusplus
}
#endif

#endif
