// Controlled playback of sound files on a call. A file plays in real time: the position follows
// the host clock from where playback last moved, and the file ends when its remaining length has
// passed on the wall clock with no key. Keys come from the call's queue (SIP INFO of its phone, or
// the CLI) and act on the position at the moment they are read.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "channel_internal.h"
#include "corvane/file.h"
#include "corvane/logger.h"
#include "corvane/utils.h"

namespace {

constexpr const char CANNOT_PLAY[] = "Unable to play '%s': not a readable WAVE file.\n";
constexpr const char WAV_SUFFIX[] = ".wav";
// How long a paused stream waits for its next key before it looks again.
constexpr auto PAUSE_WAIT = std::chrono::hours(24);

uint32_t le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The playing time of a RIFF/WAVE file in milliseconds, or -1 when it is not one.
long wav_length_ms(const std::string &path) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return -1;
  unsigned char riff[12];
  long result = -1;
  uint32_t byte_rate = 0;
  if (fread(riff, 1, sizeof riff, f) == sizeof riff && !memcmp(riff, "RIFF", 4) && !memcmp(riff + 8, "WAVE", 4)) {
    unsigned char chunk[8];
    while (fread(chunk, 1, sizeof chunk, f) == sizeof chunk) {
      const uint32_t size = le32(chunk + 4);
      if (!memcmp(chunk, "fmt ", 4) && size >= 16) {
        unsigned char fmt[16];
        if (fread(fmt, 1, sizeof fmt, f) != sizeof fmt) break;
        byte_rate = le32(fmt + 8);
        if (fseek(f, static_cast<long>(size - 16 + (size & 1)), SEEK_CUR) != 0) break;
      } else if (!memcmp(chunk, "data", 4)) {
        if (byte_rate) result = static_cast<long>(static_cast<uint64_t>(size) * 1000 / byte_rate);
        break;
      } else if (fseek(f, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) {
        break;
      }
    }
  }
  fclose(f);
  return result;
}

bool has_key(const char *keys, char key) { return keys && key && strchr(keys, key); }

long host_ms_since(const timeval &t0) {
  const timeval now = cvn_tvnow();
  const long ms = (now.tv_sec - t0.tv_sec) * 1000L + (now.tv_usec - t0.tv_usec) / 1000L;
  return std::max(ms, 0L);
}

// What a pause ends in: 0 to play on, the stop key, or -1 when the call hung up.
int wait_out_pause(cvn_channel *chan, const char *stop, const char *pause) {
  for (;;) {
    char key = 0;
    const int r = corvane::channel_wait_key(chan, std::chrono::steady_clock::now() + PAUSE_WAIT, &key);
    if (r < 0) return -1;
    if (r == 0) continue;
    if (has_key(stop, key)) return static_cast<unsigned char>(key);
    if (has_key(pause, key)) return 0;
  }
}

int stream(cvn_channel *chan, const char *file, const char *fwd, const char *rev, const char *stop, const char *pause,
           const char *restart, int skipms, long *offsetms, cvn_waitstream_fr_cb cb) {
  if (!chan || !file || !*file) return -1;
  std::string path = file;
  long length = wav_length_ms(path);
  if (length < 0) length = wav_length_ms(path += WAV_SUFFIX);
  if (length < 0) {
    cvn_log(LOG_WARNING, CANNOT_PLAY, file);
    return -1;
  }
  const long skip = std::max(skipms, 0);
  long pos = offsetms && *offsetms > 0 ? std::min(*offsetms, length) : 0;
  int result = 0;
  while (pos < length) {
    const timeval t0 = cvn_tvnow();
    const long from = pos;
    char key = 0;
    const int r = corvane::channel_wait_key(
        chan, std::chrono::steady_clock::now() + std::chrono::milliseconds(length - pos), &key);
    if (r == 0) {
      pos = length;
      break;
    }
    pos = std::min(from + host_ms_since(t0), length);
    if (r < 0) {
      result = -1;
      break;
    }
    if (has_key(stop, key)) {
      result = static_cast<unsigned char>(key);
      break;
    }
    if (has_key(pause, key)) {
      result = wait_out_pause(chan, stop, pause);
      if (result != 0) break;
    } else if (has_key(restart, key)) {
      pos = 0;
    } else if (has_key(fwd, key)) {
      pos += skip;
      if (pos >= length) {
        pos = length;
        if (cb) cb(chan, pos, CVN_WAITSTREAM_CB_END);
      } else if (cb) {
        cb(chan, pos, CVN_WAITSTREAM_CB_FASTFORWARD);
      }
    } else if (has_key(rev, key)) {
      pos -= skip;
      if (pos <= 0) {
        pos = 0;
        if (cb) cb(chan, pos, CVN_WAITSTREAM_CB_START);
      } else if (cb) {
        cb(chan, pos, CVN_WAITSTREAM_CB_REWIND);
      }
    }
  }
  if (offsetms) *offsetms = pos;
  return result;
}

}  // namespace

extern "C" {

int cvn_control_streamfile(struct cvn_channel *chan, const char *file, const char *fwd, const char *rev,
                           const char *stop, const char *pause, const char *restart, int skipms, long *offsetms) {
  return stream(chan, file, fwd, rev, stop, pause, restart, skipms, offsetms, nullptr);
}

int cvn_control_streamfile_w_cb(struct cvn_channel *chan, const char *file, const char *fwd, const char *rev,
                                const char *stop, const char *pause, const char *restart, int skipms, long *offsetms,
                                cvn_waitstream_fr_cb cb) {
  return stream(chan, file, fwd, rev, stop, pause, restart, skipms, offsetms, cb);
}

}  // extern "C"
