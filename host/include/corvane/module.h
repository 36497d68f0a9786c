/* Module registration, source-file versions, host options and directories. */
#ifndef CORVANE_MODULE_H
#define CORVANE_MODULE_H

#ifdef __cplusplus
extern "C" {
#endif

enum cvn_module_load_result {
  CVN_MODULE_LOAD_SUCCESS = 0,
  CVN_MODULE_LOAD_DECLINE = 1,
  CVN_MODULE_LOAD_SKIP = 2,
  CVN_MODULE_LOAD_PRIORITY = 3,
  CVN_MODULE_LOAD_FAILURE = -1,
};

struct cvn_module_info {
  int (*load)(void);   /* 0 when ready, -1 on failure */
  int (*reload)(void); /* 0 or -1 */
  int (*unload)(void); /* 0 */
  const char *name;
  const char *description;
  unsigned int flags;
  int load_pri;
};

/* Called from the module's constructor and destructor. */
void cvn_module_register(const struct cvn_module_info *info);
void cvn_module_unregister(const struct cvn_module_info *info);

void cvn_register_file_version(const char *file, const char *version);
void cvn_unregister_file_version(const char *file);

/* Host option bits. */
#define CVN_OPT_FLAG_FULLY_BOOTED (1u << 9) /* 0x200: the host has fully booted */

/* The host's option word, read atomically. */
unsigned int cvn_options(void);

/* The host's data directory: the database, spools, served files and generated secrets live here. */
extern const char *cvn_config_CVN_VAR_DIR;

#ifdef __cplusplus
}
#endif

#endif
