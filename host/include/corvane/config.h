/* Configuration files: loading, browsing, truth words, and hooks on other modules' files. */
#ifndef CORVANE_CONFIG_H
#define CORVANE_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

struct cvn_config;

struct cvn_variable {
  const char *name;
  const char *value;
  int lineno; /* line of the file the variable stood on, counted from 1 */
  struct cvn_variable *next;
};

/* The file exists but cannot be read as a configuration (the reason is logged with its line). */
#define CONFIG_STATUS_FILEINVALID ((struct cvn_config *)-2)

/* Loads `filename` from the host's configuration directory (an absolute path is taken as it is).
 * Returns the configuration, NULL when the file does not exist, or CONFIG_STATUS_FILEINVALID. */
struct cvn_config *cvn_config_load2(const char *filename, const char *who_asked, unsigned int flags);
void cvn_config_destroy(struct cvn_config *cfg);

/* Category names in file order: prev NULL gives the first; otherwise prev must be a pointer this
 * function returned, and the next one is given (NULL at the end). Categories of equal names stay
 * separate. */
char *cvn_category_browse(struct cvn_config *cfg, const char *prev);
/* The variables of a category in file order. `category` may be a pointer returned by
 * cvn_category_browse (that very category) or a name (the first category of that name). */
struct cvn_variable *cvn_variable_browse(const struct cvn_config *cfg, const char *category);
/* The value of the first `variable` (case-insensitive) in `category`; NULL category searches all. */
const char *cvn_variable_retrieve(struct cvn_config *cfg, const char *category, const char *variable);

/* A standalone variable list. */
struct cvn_variable *cvn_variable_new(const char *name, const char *value, const char *filename);
void cvn_variables_destroy(struct cvn_variable *var);

/* Truth words ("yes", "true", "y", "t", "1", "on" / "no", "false", "n", "f", "0", "off"), any case;
 * NULL is neither. */
int cvn_true(const char *val);
int cvn_false(const char *val);

/* ---- Configuration hooks ----
 * A hook fires when the named host module loads `filename`; the callback owns the copy it is given
 * and must destroy it when done. */
enum config_hook_flags { butt = 0 };
typedef int (*config_hook_cb)(struct cvn_config *cfg);
int cvn_config_hook_register(const char *name, const char *filename, const char *module, int hook_type,
                             config_hook_cb hook_cb);
void cvn_config_hook_unregister(const char *name);
/* Nonzero inside a hook that the host's `reload` fires: when the hooks of that reload have run,
 * the host reloads every module, so a hook may keep its copy and leave the work it triggers to
 * its module's reload. Zero for a hook fired by one configuration module's own load. */
int cvn_config_hook_in_host_reload(void);

/* The host's configuration directory. */
extern const char *cvn_config_CVN_CONFIG_DIR;

#ifdef __cplusplus
}
#endif

#endif
