/* The manager interface: actions that management programs (and modules) run, the events the host
 * raises, and custom hooks that watch events or run actions privately. */
#ifndef CORVANE_MANAGER_H
#define CORVANE_MANAGER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Permission classes. A manager user holds some of them for reading (the events it is sent) and
 * some for writing (the actions it may run); manager.conf names them in `read` and `write`. */
#define EVENT_FLAG_SYSTEM (1 << 0)     /* "system" */
#define EVENT_FLAG_CALL (1 << 1)       /* "call": calls, parking */
#define EVENT_FLAG_ORIGINATE (1 << 12) /* "originate": placing calls */
#define EVENT_FLAG_MODULE (1 << 30)    /* "module": actions that modules add for their own objects */

/* One session of a manager client, or the private session of a hook running an action. */
struct cvn_mansession;
/* One incoming action: its header lines in order. */
struct cvn_manmsg;

/* An action handler: reads headers with cvnman_get_header, answers with cvnman_send_ack or
 * cvnman_send_error. Returns 0 or -1 (the host does not act on the result). */
typedef int (*cvn_manager_action_fn)(struct cvn_mansession *s, const struct cvn_manmsg *m);

/* Registers an action by name (names compare without regard to case). It runs only for a user
 * whose write classes hold every bit of `authority` (0: anyone logged in). `module`, `synopsis`
 * and `description` may be NULL. 0, or -1 when the name is taken. */
int cvn_manager_register2(const char *action, int authority, cvn_manager_action_fn func, void *module,
                          const char *synopsis, const char *description);
/* Removes an action, waiting for runs of it in progress. 0, or -1 when it is not registered. */
int cvn_manager_unregister(const char *action);

/* The value of the first header of that name (case-insensitive), "" when absent; never NULL.
 * Valid while the action runs. */
const char *cvnman_get_header(const struct cvn_manmsg *m, const char *var);
/* Answers "Response: Success" (with `msg` as its Message when not NULL) or "Response: Error" with
 * `error` as its Message; the action's ActionID is echoed. */
void cvnman_send_ack(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *msg);
void cvnman_send_error(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *error);

/* A custom hook: its callback gets every manager event (its class, its name and the whole event
 * block as sent to sessions); the result is not looked at. `list` is the host's own link. */
typedef int (*cvn_manager_hook_fn)(int category, const char *event, char *body);
struct cvn_manager_custom_hook {
  const char *file;
  cvn_manager_hook_fn helper;
  struct {
    struct cvn_manager_custom_hook *next;
  } list;
};

/* Adds the hook to the event watchers; a hook already added is not added twice. */
void cvn_manager_register_hook(struct cvn_manager_custom_hook *hook);
/* Removes it, waiting for calls of it in progress. */
void cvn_manager_unregister_hook(struct cvn_manager_custom_hook *hook);

/* Parses `msg` as one action ("Key: value" lines ending in LF or CR LF, a final blank line
 * optional), runs it with every permission and, before returning, hands each piece of its output
 * (the response block and the event blocks that belong to it, each ending in a blank line) to
 * `hook` alone, with the class 0 and the event's name ("" for the response). No other hook or
 * session sees it. 0 when the text held an action (answered even when unknown or refused), -1
 * when it holds no header line. */
int cvn_hook_send_action(struct cvn_manager_custom_hook *hook, const char *msg);

/* Raises an event of `category` to every hook and to every logged-in session that may read it.
 * `fmt` formats the event's lines ("Key: value\r\n" each), which follow its "Event:" line. */
int cvn_manager_event(int category, const char *event, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/* Within an action handler: writes more of its output. A block is "Key: value\r\n" lines ended
 * by "\r\n"; cvnman_send_event writes an event block that belongs to this action (echoing its
 * ActionID), seen only by the session or hook that ran it. */
void cvnman_send_event(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *event, const char *fields);
/* As cvnman_send_ack, with extra lines ("Key: value\r\n" each) after the Message. */
void cvnman_send_ack_fields(struct cvn_mansession *s, const struct cvn_manmsg *m, const char *msg, const char *fields);

#ifdef __cplusplus
}
#endif

#endif
