// Composition of the documents served to phones: fixed fragments and formatted values appended
// to one growing host string, with the module's escapers for values from configuration.
#pragma once

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "corvane/strings.h"
#include "phone_utils.h"

// The group under which the contacts document lists the phones, and the BLF group the
// configuration document names when the phone sets none: the same group by design.
inline constexpr const char PHONE_CONTACTS_GROUP[] = "Internal Extensions";

// Size of the buffer for values the documents cut after escaping (at most 255 bytes written).
inline constexpr int PHONE_DOC_ESCAPE_SIZE = 256;

class phone_doc_writer {
 public:
  explicit phone_doc_writer(cvn_str **out) : out_(out) {}
  phone_doc_writer(const phone_doc_writer &) = delete;
  phone_doc_writer &operator=(const phone_doc_writer &) = delete;

  // Replaces the content of the string with `fragment`.
  void reset(const char *fragment) {
    if (out_ && *out_) cvn_str_reset(*out_);
    put(fragment);
  }
  // Constant fragments go in as bytes, without a pass through the formatter.
  void put(const char *fragment) { cvn_str_append_bytes(out_, fragment, strlen(fragment)); }
  template <size_t N>
  void put_all(const char *const (&fragments)[N]) {
    for (const char *f : fragments) put(f);
  }
  // Formats once into a buffer of the writer's own (the values never point into the document) and
  // appends the bytes; a text too long for it goes through the host's formatter.
  void putf(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(line_, sizeof line_, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) < sizeof line_)
      cvn_str_append_bytes(out_, line_, static_cast<size_t>(n));
    else if (n >= 0)
      cvn_str_append_va(out_, 0, fmt, again);
    va_end(again);
    va_end(ap);
  }

  // `text` XML-escaped into the one 256-byte buffer (cut at 255 bytes). Valid until the next
  // call: a fragment takes at most one such value.
  const char *esc(const char *text) { return phone_xml_escape(text, cut_, sizeof cut_); }
  // `text` XML-escaped whole, for the first, second or third escaped value a fragment takes: each
  // position has its own buffer, which holds its value until the next call for that position.
  const char *first(const char *text) { return value_buffers_[0](text); }
  const char *second(const char *text) { return value_buffers_[1](text); }
  const char *third(const char *text) { return value_buffers_[2](text); }

 private:
  cvn_str **out_;
  char line_[1024];
  char cut_[PHONE_DOC_ESCAPE_SIZE];
  phone_escaped_whole value_buffers_[3] = {
      {phone_xml_escape, PHONE_XML_WIDEST}, {phone_xml_escape, PHONE_XML_WIDEST}, {phone_xml_escape, PHONE_XML_WIDEST}};
};

// The configuration document's accounts element content: one account per slot whose line exists
// and is of the slot's kind. Locks one line at a time; the slots are the caller's copy.
struct phone_user_line_slot;
void phone_config_doc_accounts(cvn_str **out, const phone_user_line_slot *slots, int count, const char *server,
                               const char *port);
