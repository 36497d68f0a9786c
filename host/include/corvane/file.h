/* Sound files played on a call, with keys from the call's phone that move, pause or stop them. */
#ifndef CORVANE_FILE_H
#define CORVANE_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

struct cvn_channel;

/* The kind of a position change a controlled stream reports. */
enum cvn_waitstream_fr_cb_values {
  CVN_WAITSTREAM_CB_REWIND = 1,      /* a skip backward */
  CVN_WAITSTREAM_CB_FASTFORWARD = 2, /* a skip forward */
  CVN_WAITSTREAM_CB_START = 3,       /* a skip backward reached the start of the file */
  CVN_WAITSTREAM_CB_END = 4,         /* a skip forward reached the end of the file */
};

/* Told, on the call's thread, each position change (in milliseconds) and its kind. */
typedef void (*cvn_waitstream_fr_cb)(struct cvn_channel *chan, long ms, enum cvn_waitstream_fr_cb_values val);

/* Plays `file` (a WAVE file; ".wav" is tried after the name as given) on the call in real time,
 * from *offsetms (NULL or negative: from the start). Each of the key texts lists the keys that do
 * its work (NULL or "": none): fwd skips forward by skipms, rev skips backward by skipms (not
 * past the start), stop ends playback, pause holds it until the pause key comes again (a stop key
 * still stops), restart goes back to the start. Returns the stop key that ended playback, 0 when
 * the file played to its end, or -1 when it cannot be played or the call hung up. *offsetms
 * receives the position where playback ended. */
int cvn_control_streamfile(struct cvn_channel *chan, const char *file, const char *fwd, const char *rev,
                           const char *stop, const char *pause, const char *restart, int skipms, long *offsetms);
/* The same, telling `cb` (when not NULL) every skip. */
int cvn_control_streamfile_w_cb(struct cvn_channel *chan, const char *file, const char *fwd, const char *rev,
                                const char *stop, const char *pause, const char *restart, int skipms, long *offsetms,
                                cvn_waitstream_fr_cb cb);

#ifdef __cplusplus
}
#endif

#endif
