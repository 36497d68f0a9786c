/* CLI entries: a command, its usage text and a handler that prints to the caller's descriptor. */
#ifndef CORVANE_CLI_H
#define CORVANE_CLI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The handler's call kinds. */
enum cvn_cli_command {
  CLI_INIT = -2,     /* fill in command and usage, return NULL */
  CLI_GENERATE = -3, /* completion: return a malloc'ed word or NULL */
  CLI_HANDLER = -4,  /* run */
};

/* Handler results for a run call. */
#define CLI_SUCCESS ((char *)0)
#define CLI_SHOWUSAGE ((char *)1)
#define CLI_FAILURE ((char *)2)

struct cvn_cli_args {
  const int fd;            /* where output goes (cvn_cli) */
  const int argc;          /* words typed */
  const char *const *argv; /* the words */
  const char *line;        /* completion: the line so far */
  const char *word;        /* completion: the partial word */
  const int pos;           /* completion: position of the word, counted from 0 */
  const int n;             /* completion: which offer, 0 for the first */
};

struct cvn_cli_entry;
typedef char *(*cvn_cli_fn)(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a);

struct cvn_cli_entry {
  const char *summary; /* one line of help */
  const char *usage;   /* set by the handler on CLI_INIT */
  const char *command; /* set by the handler on CLI_INIT: words separated by blanks */
  cvn_cli_fn handler;
  void *host_private; /* the host's own bookkeeping */
};

#define CVN_CLI_DEFINE(fn, txt) \
  { (txt), NULL, NULL, (fn), NULL }

/* Registers `len` entries (each handler is called once with CLI_INIT); 0, or -1 when one failed. */
int cvn_cli_register_multiple(struct cvn_cli_entry *e, int len);
int cvn_cli_unregister_multiple(struct cvn_cli_entry *e, int len);
int cvn_cli_register(struct cvn_cli_entry *e);
int cvn_cli_unregister(struct cvn_cli_entry *e);

/* Formatted output to a CLI descriptor. */
void cvn_cli(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

#endif
