/* Dialplan applications: registration and the argument and option parsers they use. */
#ifndef CORVANE_APP_H
#define CORVANE_APP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cvn_channel;

/* An application runs on a call's thread with the call's channel and its argument text ("" when
 * none); 0 to go on with the dialplan, -1 to hang up. */
typedef int (*cvn_app_exec_fn)(struct cvn_channel *chan, const char *data);

/* Registers an application by name (case-insensitive); synopsis, description and mod may be NULL.
 * 0, or -1 when the name is taken. */
int cvn_register_application2(const char *app, cvn_app_exec_fn execute, const char *synopsis, const char *description,
                              void *mod);
/* Removes the application: no call starts it from then on, every call running it is hung up, and
 * the function returns once none runs it any more (an application that unregisters itself is not
 * waited for on its own thread). 0, or -1 when no application of that name is registered. */
int cvn_unregister_application(const char *app);

/* Runs the named application; -1 when it is not registered. */
int cvn_pbx_exec(struct cvn_channel *chan, const char *app, const char *data);

/* Splits `buf` in place on `delim` into at most `arraylen` fields (the last one keeps the rest).
 * Delimiters inside double quotes, parentheses or square brackets do not split. With
 * `remove_chars` double quotes are removed and a backslash keeps the next character literally.
 * Returns the number of fields (0 for an empty text); the fields point into `buf`. */
unsigned int __cvn_app_separate_args(char *buf, char delim, int remove_chars, char **array, int arraylen);
#define cvn_app_separate_args(buf, delim, array, arraylen) \
  __cvn_app_separate_args((buf), (delim), 1, (array), (arraylen))

/* Option flags: one bit per option letter, as its table entry gives. */
struct cvn_flags {
  uint64_t flags;
};
#define cvn_test_flag(p, flag) ((p)->flags & (flag))
#define cvn_set_flag(p, flag) ((p)->flags |= (flag))
#define cvn_clear_flag(p, flag) ((p)->flags &= ~(flag))

/* An option table has CVN_APP_OPTIONS_SIZE entries indexed by the option character: the flag the
 * letter sets (0: not an option) and, when arg_index is not 0, the slot arg_index - 1 of the
 * argument array that receives its parenthesised argument "x(arg)". */
#define CVN_APP_OPTIONS_SIZE 128
struct cvn_app_option {
  uint64_t flag;
  unsigned int arg_index;
};

/* Parses option letters in `optstr` (modified in place: arguments are cut out of it) against the
 * table of CVN_APP_OPTIONS_SIZE entries, setting flags (cleared first) and filling args (every
 * slot the table names is set to NULL first; args may be NULL when no option takes one). A letter
 * without a flag is logged at warning level and skipped; an argument without its closing
 * parenthesis runs to the end. Returns 0, or -1 for NULL arguments. */
int cvn_app_parse_options(const struct cvn_app_option *options, struct cvn_flags *flags, char **args, char *optstr);

#ifdef __cplusplus
}
#endif

#endif
