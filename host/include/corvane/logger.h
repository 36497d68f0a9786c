/* Logging with level, source file, line and function; verbose messages; debug levels. */
#ifndef CORVANE_LOGGER_H
#define CORVANE_LOGGER_H

#ifdef __cplusplus
extern "C" {
#endif

enum cvn_log_level {
  CVN_LOG_DEBUG = 0,
  CVN_LOG_NOTICE = 2,
  CVN_LOG_WARNING = 3,
  CVN_LOG_ERROR = 4,
  CVN_LOG_VERBOSE = 5,
};

#define _A_ __FILE__, __LINE__, __func__
#define LOG_DEBUG CVN_LOG_DEBUG, _A_
#define LOG_NOTICE CVN_LOG_NOTICE, _A_
#define LOG_WARNING CVN_LOG_WARNING, _A_
#define LOG_ERROR CVN_LOG_ERROR, _A_

/* One log line. Debug lines are written only when the host's debug level is at least 1 or the
 * module's own is set; callers check that themselves with cvn_debug_enabled(). */
void cvn_log(int level, const char *file, int line, const char *function, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

/* A verbose message: written to the console as it is (no prefix). */
void __cvn_verbose(const char *file, int line, const char *func, int level, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define cvn_verbose(...) __cvn_verbose(__FILE__, __LINE__, __func__, -1, __VA_ARGS__)

/* The host's debug level, and a module's own (0 when unset). */
int cvn_option_debug(void);
int cvn_module_debug_level(const char *module);
/* Whether a debug line of `module` at `level` is to be written. */
int cvn_debug_enabled(const char *module, int level);

/* The allocation-failure text the host's allocation helpers log at error level, with the
 * caller's function, line and file. */
#define CVN_ALLOC_FAILURE_TEXT "Memory Allocation Failure in function %s at line %d of %s\n"

#ifdef __cplusplus
}
#endif

#endif
