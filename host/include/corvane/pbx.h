/* The dialplan: contexts, extensions, hints, dialplan functions and variables. */
#ifndef CORVANE_PBX_H
#define CORVANE_PBX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct cvn_channel;
struct cvn_context;

/* The priority of a hint extension; its application text lists the devices it watches. */
#define PRIORITY_HINT -1

/* Destructor of an extension's data; cvn_free_ptr frees a malloc'ed copy. */
typedef void (*cvn_data_destructor)(void *data);
void cvn_free_ptr(void *ptr);

/* The context of that name in the global dialplan, created (owned by `registrar`) when missing;
 * NULL on failure. `extcontexts` and `exttable` (local context tables) must be NULL: this host
 * has the global dialplan only. Context names compare without regard to case. The pointer names
 * the context until it is destroyed; the host never dereferences a stale one it is handed. */
struct cvn_context *cvn_context_find_or_create(struct cvn_context **extcontexts, void *exttable, const char *name,
                                               const char *registrar);
/* The context of that name, or NULL. */
struct cvn_context *cvn_context_find(const char *name);
/* The context's name; "" for a context that no longer exists. */
const char *cvn_get_context_name(struct cvn_context *con);

/* Adds one priority of an extension to the named context, which must exist. `priority` is 1 or
 * more, or PRIORITY_HINT. `label` and `callerid` may be NULL (a caller-id match is kept but never
 * used by this host). `application` is the application name (for a hint: the device list) and
 * `data` its argument text; the host owns `data` from this call on and frees it with `datad`
 * (which may be NULL) when the priority goes, also when the addition fails. With `replace` an
 * existing priority is replaced; without it the addition fails. 0, or -1. */
int cvn_add_extension(const char *context, int replace, const char *extension, int priority, const char *label,
                      const char *callerid, const char *application, void *data, cvn_data_destructor datad,
                      const char *registrar);
/* Removes the priority of that extension (every priority when `priority` is 0) if it is there and
 * was added by `registrar` (any registrar when NULL). 0 when something was removed, -1 otherwise. */
int cvn_context_remove_extension(const char *context, const char *extension, int priority, const char *registrar);
/* Removes every extension that `registrar` added, in `con` only or (con NULL) in every context;
 * a context that `registrar` created goes too once nothing of another registrar is left in it. */
void cvn_context_destroy(struct cvn_context *con, const char *registrar);

/* The device list of the hint of `exten` in `context` into `hint` (size `hintsize`), and its
 * name into `name` when given. 1 when the hint exists, 0 otherwise. */
int cvn_get_hint(char *hint, int hintsize, char *name, int namesize, struct cvn_channel *chan, const char *context,
                 const char *exten);
/* Whether `exten` has priority `priority` in `context`. */
int cvn_exists_extension(struct cvn_channel *chan, const char *context, const char *exten, int priority,
                         const char *callerid);

/* ---- dialplan functions ---- */
/* A function "NAME(args)" of the dialplan: read fills buf (size len) and returns 0, or -1; write
 * returns 0 or -1. Either may be NULL (read-only / write-only). */
struct cvn_custom_function {
  const char *name;
  int (*read)(struct cvn_channel *chan, const char *function, char *data, char *buf, size_t len);
  int (*write)(struct cvn_channel *chan, const char *function, char *data, const char *value);
};
/* Registers a function by name (case-insensitive); -1 when the name is taken. */
int cvn_custom_function_register(struct cvn_custom_function *acf);
int cvn_custom_function_unregister(struct cvn_custom_function *acf);

/* Reads "NAME(args)" into `workspace` (size len, always terminated). 0, or -1 when the function is
 * unknown or failed (workspace then holds ""). `chan` may be NULL. */
int cvn_func_read(struct cvn_channel *chan, const char *function, char *workspace, size_t len);
/* Writes "NAME(args)". 0, or -1. */
int cvn_func_write(struct cvn_channel *chan, const char *function, const char *value);

/* Sets a variable: a name of the form "NAME(args)" writes that dialplan function; otherwise the
 * variable of `chan`, or with no channel the host's global variable. An empty or NULL value
 * removes a variable. 0, or -1. */
int cvn_setvar_helper(struct cvn_channel *chan, const char *name, const char *value);
/* The value of a channel variable (or, with no channel, a global one) into buf; 0 when it is set,
 * -1 otherwise (buf then holds ""). */
int cvn_getvar_helper(struct cvn_channel *chan, const char *name, char *buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif
