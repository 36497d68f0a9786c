/* Small utilities: base64, random numbers, URI decoding, waiting for input, the host clock. */
#ifndef CORVANE_UTILS_H
#define CORVANE_UTILS_H

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Base64 of `srclen` bytes into `dst`, at most `max` bytes including the terminating NUL (the text
 * is cut to fit). Returns the number of characters written. */
int cvn_base64encode(char *dst, const unsigned char *src, int srclen, int max);
/* Decodes base64 text, writing at most `max` bytes; stops at the first character outside the
 * alphabet. Returns the number of bytes written. */
int cvn_base64decode(unsigned char *dst, const char *src, int max);

/* A non-negative random number from the host's random source. */
long cvn_random(void);

enum cvn_uri_decode_flavor { CVN_URI_HTTP = 0, CVN_URI_SIP_USER = 1 };
/* Decodes %XX escapes in place. */
void cvn_uri_decode(char *s, int flavor);

/* Waits until `fd` is readable or `ms` milliseconds passed (-1: no limit). Returns poll's result. */
int cvn_wait_for_input(int fd, int ms);

/* The host clock: wall-clock seconds and microseconds. Modules read the time through these (never
 * time() or gettimeofday()) so that the host, and tests, decide what "now" is. */
time_t cvn_time_now(void);
struct timeval cvn_tvnow(void);

#ifdef __cplusplus
}
#endif

#endif
