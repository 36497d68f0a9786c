/*
 * Cuts an outgoing body into numbered pieces and gathers incoming parts back into messages. The
 * assembler files each part under a group key until a final number is known and every number from
 * 0 up to it is present. It hands over encrypted messages with an empty body, which
 * decrypt_message must fill before the text can be used.
 */
#include "phone_parts.h"

#include <cctype>
#include <climits>

#include "phone_cipher.h"

namespace phone_support {

namespace {

constexpr size_t kIdSignificant = 127;

std::string lower_cut(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The prefixes keep the two kinds of key apart, and the line break keeps session and event name
// from running together: "ab" with "c" and "a" with "bc" stay different groups.
std::string group_key(const sip_message &part) {
  std::string id = part.header_or_empty(hdr::id);
  if (!id.empty()) return "id:" + lower_cut(id, kIdSignificant);
  return "noid:" + lower_cut(part.header_or_empty(hdr::session), kIdSignificant) + "\n" +
         lower_cut(part.header_or_empty(hdr::event_name), std::string::npos);
}

}  // namespace

// The remainder goes to the first pieces, one character each: 10 characters in 3 parts give base 3
// and extra 1, so lengths 4, 3 and 3.
std::vector<part_piece> split_into_parts(std::string_view text, int count) {
  size_t n = count < 1 ? 1 : static_cast<size_t>(count);
  std::vector<part_piece> out;
  size_t base = text.size() / n;
  size_t extra = text.size() % n;
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t len = base + (i < extra ? 1 : 0);
    out.push_back({static_cast<int>(i), std::string(text.substr(pos, len)), i + 1 == n});
    pos += len;
  }
  return out;
}

int parse_sequence(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Holding the value at INT_MAX + 1 keeps a long run of digits from overflowing, yet lets the
    // negated value reach exactly INT_MIN.
    if (v > INT_MAX) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

std::string phone_message::header(std::string_view name) const {
  return parts.empty() ? std::string() : parts.front().header_or_empty(name);
}

bool phone_message::has_header(std::string_view name) const { return !parts.empty() && parts.front().has_header(name); }

int phone_message::error_id() const {
  std::string e = header(hdr::error_id);
  return e.empty() ? 0 : parse_sequence(e);
}

bool decrypt_message(phone_message &msg, std::string_view common_password) {
  if (!msg.encrypted) return true;
  // Cleared first, so that a failure further down leaves no earlier plaintext behind.
  msg.body.clear();
  msg.body_ok = false;
  std::string salt_hex = msg.header(hdr::salt);
  auto salt = parse_salt(salt_hex);
  if (!salt) return false;
  std::string ciphertext;
  for (const auto &p : msg.parts) {
    if (!iequals(p.header_or_empty(hdr::salt), salt_hex)) return false;
    auto bytes = base64_decode(p.body);
    if (!bytes) return false;
    ciphertext += *bytes;
  }
  auto plain = aes_decrypt(derive_key_iv(common_password, *salt), ciphertext);
  if (!plain) return false;
  msg.body = std::move(*plain);
  msg.body_ok = true;
  return true;
}

std::optional<phone_message> message_assembler::add(const sip_message &part) {
  std::string key = group_key(part);
  partial &p = partial_[key];
  auto seq_text = part.header(hdr::sequence);
  bool no_seq = !seq_text || seq_text->empty();
  int seq = no_seq ? 0 : parse_sequence(*seq_text);
  p.parts.emplace(seq, part);
  if (no_seq || !part.header_or_empty(hdr::finished).empty()) p.final_seq = seq;
  // A negative final number completes nothing; the group stays pending.
  if (!p.final_seq || *p.final_seq < 0) return std::nullopt;
  for (int i = 0; i <= *p.final_seq; ++i) {
    if (!p.parts.contains(i)) return std::nullopt;
  }
  phone_message msg;
  for (int i = 0; i <= *p.final_seq; ++i) msg.parts.push_back(std::move(p.parts[i]));
  // p refers to this map entry, so the parts are moved out before the erase. Parts numbered
  // outside 0 to the final number are dropped with it.
  partial_.erase(key);
  msg.id = msg.header(hdr::id);
  msg.encrypted = !msg.header(hdr::salt).empty();
  if (!msg.encrypted) {
    for (const auto &pp : msg.parts) msg.body += pp.body;
    msg.body_ok = true;
  }
  return msg;
}

}  // namespace phone_support
