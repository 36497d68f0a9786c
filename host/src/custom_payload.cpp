// Custom indications: a payload that asks for a SIP INFO request, and cvn_indicate_data, which
// sends it to the peer of a call. A payload is a flat byte block, so that it can be passed (and
// copied) as plain data: its total length, then NUL-ended texts: a mark of the payload kind, the
// User-Agent filter (behind a presence mark), the content type, the body, and header names and
// values in turn.
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "channel_internal.h"
#include "corvane/channel.h"
#include "corvane/config.h"
#include "sip_internal.h"
#include "sip_peers.h"

namespace {

constexpr const char SIPINFO_KIND[] = "sipinfo";
constexpr const char INFO_METHOD[] = "INFO";
constexpr const char CONTENT_TYPE[] = "Content-Type";
constexpr size_t LEN_BYTES = 4;

struct sipinfo {
  bool has_filter = false;
  std::string filter;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

uint32_t read_len(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Reads the payload back; false when it is not a whole SIP INFO payload of exactly `len` bytes.
bool decode(const void *data, size_t len, sipinfo *out) {
  if (!data || len < LEN_BYTES) return false;
  const auto *bytes = static_cast<const unsigned char *>(data);
  if (read_len(bytes) != len) return false;
  const char *p = reinterpret_cast<const char *>(bytes) + LEN_BYTES;
  const char *end = reinterpret_cast<const char *>(bytes) + len;
  std::vector<std::string> texts;
  while (p < end) {
    const void *nul = memchr(p, '\0', static_cast<size_t>(end - p));
    if (!nul) return false;
    texts.emplace_back(p, static_cast<const char *>(nul));
    p = static_cast<const char *>(nul) + 1;
  }
  if (texts.size() < 5 || texts[0] != SIPINFO_KIND || (texts.size() - 5) % 2 != 0) return false;
  out->has_filter = texts[1] == "1";
  out->filter = texts[2];
  out->content_type = texts[3];
  out->body = texts[4];
  for (size_t i = 5; i + 1 < texts.size(); i += 2) out->headers.emplace_back(texts[i], texts[i + 1]);
  return true;
}

int send_sipinfo(cvn_channel *chan, const sipinfo &info) {
  if (cvn_check_hangup(chan)) return -1;
  const std::string peer_name = corvane::channel_peer_name(chan);
  corvane::sip_peer peer;
  if (!corvane::sip_peer_find(peer_name, &peer)) return -1;
  if (info.has_filter && peer.useragent.find(info.filter) == std::string::npos) return -1;
  corvane::sip_outgoing out;
  out.method = INFO_METHOD;
  out.headers = info.headers;
  out.headers.emplace_back(CONTENT_TYPE, info.content_type);
  out.body = info.body;
  return corvane::sip_transport_send_to_peer(peer.name, std::move(out));
}

}  // namespace

extern "C" {

struct cvn_custom_payload *cvn_custom_payload_sipinfo_encode(struct cvn_variable *headers, const char *content_type,
                                                             const char *content, const char *useragent_filter) {
  if (!content_type || !*content_type || !content || !*content) return nullptr;
  std::string block(LEN_BYTES, '\0');
  auto add = [&block](const std::string &text) {
    block += text;
    block.push_back('\0');
  };
  add(SIPINFO_KIND);
  add(useragent_filter ? "1" : "0");
  add(useragent_filter ? useragent_filter : "");
  if (!corvane::sip_header_safe(CONTENT_TYPE, content_type)) return nullptr;
  add(content_type);
  add(content);
  for (const cvn_variable *v = headers; v; v = v->next) {
    if (!v->name || !v->value || !corvane::sip_header_safe(v->name, v->value)) return nullptr;
    add(v->name);
    add(v->value);
  }
  if (block.size() > UINT32_MAX) return nullptr;
  const auto len = static_cast<uint32_t>(block.size());
  for (size_t i = 0; i < LEN_BYTES; ++i) block[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  void *out = malloc(block.size());
  if (!out) return nullptr;
  memcpy(out, block.data(), block.size());
  return static_cast<cvn_custom_payload *>(out);
}

size_t cvn_custom_payload_len(const struct cvn_custom_payload *payload) {
  return payload ? read_len(reinterpret_cast<const unsigned char *>(payload)) : 0;
}

int cvn_indicate_data(struct cvn_channel *chan, int condition, const void *data, size_t datalen) {
  if (!chan || condition != CVN_CONTROL_CUSTOM) return -1;
  sipinfo info;
  if (!decode(data, datalen, &info)) return -1;
  return send_sipinfo(chan, info);
}

}  // extern "C"
