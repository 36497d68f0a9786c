// Parsing of the SIP texts phones send in Contact and To: the URI inside angle brackets, the
// display name, and the pieces of a SIP URI. Every input comes from a phone: the functions read
// only inside the text and write only the zero bytes that cut it.
#include "reqresp_parser.h"

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "phone_file_version.h"
#include "phone_settings.h"

PHONE_FILE_VERSION("reqresp_parser.cpp", "$Revision: 373 $")

namespace {

constexpr const char *NO_CLOSING_QUOTE_TEXT = "No closing quote found in '%s'\n";
constexpr const char *NO_CLOSING_BRACKET_TEXT = "No closing bracket found in '%s'\n";
constexpr const char *NO_ENDING_QUOTE_TEXT = "No ending quote for display-name was found\n";
constexpr const char *NO_SCHEME_TEXT = "No supported scheme found in '%s' using the scheme[s] %s\n";

constexpr size_t DISPLAY_NAME_SIZE = 1024;

// The empty text handed out for outputs that were not found; callers only read it.
char *empty_text() { return const_cast<char *>(""); }

// The closing double quote of a quoted string whose text begins at `start` (just behind the
// opening quote): the first quote not directly behind a backslash, or the terminating zero.
char *find_closing_quote(char *start) {
  char *s = start;
  for (; *s; s++) {
    if (*s == '"' && (s == start || s[-1] != '\\')) break;
  }
  return s;
}

bool is_display_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c == '\t' || c == ' ' || (c != '\0' && strchr("-.!%*_+`'~", c) != nullptr);
}

// Appends one character to a bounded output, dropping it when the output is full.
struct bounded_out {
  char *out;
  size_t room;  // characters that still fit before the terminator
  size_t len = 0;
  void put(char c) {
    if (len < room) out[len++] = c;
    out[len] = '\0';
  }
};

bool debug_enabled() { return cvn_debug_enabled(PHONE_MODULE_NAME, 1) != 0; }

// Skips the first matching scheme of a comma-separated list; false when none matched.
bool skip_scheme(char **uri, const char *schemes) {
  const char *p = schemes;
  while (true) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (len == 0) return false;
    if (!strncasecmp(*uri, p, len)) {
      // strncasecmp stopped at neither text's end before len characters, so the URI holds them.
      *uri += len;
      return true;
    }
    if (!comma) return false;
    p = comma + 1;
  }
}

bool lr_value_disables(const char *v) { return !*v || !strcmp(v, "no") || !strcmp(v, "off") || !strcmp(v, "0"); }

// Takes the known parameters out of a ";"-separated list (cut in place). Returns the end of the
// last parameter taken, or nullptr when none was.
char *take_params(char *list, sip_uri_params *p) {
  *p = sip_uri_params{empty_text(), empty_text(), empty_text(), empty_text(), empty_text(), 0};
  char *last_end = nullptr;
  bool lr_mode = false;
  char *cur = list;
  while (cur && *cur) {
    char *semi = strchr(cur, ';');
    if (semi) *semi = '\0';
    char *next = semi ? semi + 1 : cur + strlen(cur);
    char *eq = strchr(cur, '=');
    bool taken = false;
    if (eq) {
      *eq = '\0';
      char *value = eq + 1;
      struct {
        const char *name;
        char **field;
      } named[] = {{"transport", &p->transport},
                   {"user", &p->user},
                   {"method", &p->method},
                   {"ttl", &p->ttl},
                   {"maddr", &p->maddr}};
      if (lr_mode) {
        taken = true;
      } else {
        for (auto &n : named) {
          if (!strcmp(cur, n.name)) {
            *n.field = value;
            taken = true;
            break;
          }
        }
        if (!taken && !strcmp(cur, "lr") && !lr_value_disables(value)) {
          p->lr = 1;
          taken = true;
        }
      }
      if (!taken) *eq = '=';
    } else if (!strncmp(cur, "lr", 2)) {
      p->lr = 1;
      lr_mode = true;
      taken = true;
    } else {
      if (semi) *semi = ';';
      break;
    }
    if (taken) {
      last_end = next;
    } else if (semi) {
      *semi = ';';
    }
    cur = next;
  }
  return last_end;
}

}  // namespace

int get_in_brackets_full(char *tmp, char **out, char **residue) {
  if (out) *out = empty_text();
  if (residue) *residue = empty_text();
  if (!tmp || !*tmp) return 1;

  char *parse = tmp;
  char *first_bracket = nullptr;
  while ((first_bracket = strchr(parse, '<'))) {
    char *first_quote = strchr(parse, '"');
    if (!first_quote || first_quote > first_bracket) break;
    char *closing = find_closing_quote(first_quote + 1);
    if (!*closing) {
      cvn_log(LOG_WARNING, NO_CLOSING_QUOTE_TEXT, tmp);
      return -1;
    }
    parse = closing + 1;
  }

  char *candidate = first_bracket ? first_bracket + 1 : tmp;
  char *second_bracket = strchr(candidate, '>');
  if (second_bracket) {
    *second_bracket = '\0';
    if (out) *out = candidate;
    if (residue) *residue = second_bracket + 1;
    return 0;
  }
  if (first_bracket) {
    cvn_log(LOG_WARNING, NO_CLOSING_BRACKET_TEXT, tmp);
    return -1;
  }
  if (out) *out = tmp;
  return 1;
}

char *get_bracketed_uri(char *text) {
  char *uri = nullptr;
  if (get_in_brackets_full(text, &uri, nullptr) == 0) return uri;
  return text;
}

const char *get_calleridname(const char *input, char *output, size_t outputsize) {
  if (!input || !output || outputsize == 0) return input;
  const char *orig = input;
  while (*input && static_cast<unsigned char>(*input) <= 32) input++;
  output[0] = '\0';
  if (*input == '<') return input;

  bounded_out o{output, outputsize - 1};
  if (*input == '"') {
    input++;
    for (; *input && *input != '"'; input++) {
      unsigned char c = static_cast<unsigned char>(*input);
      if (c == '\\') {
        input++;
        c = static_cast<unsigned char>(*input);
        if (!c) break;
        if (c >= 128 || c == '\n' || c == '\r') continue;
      } else if ((c < 32 && c != '\t') || c == 127) {
        continue;
      }
      o.put(static_cast<char>(c));
    }
    if (*input != '"') {
      cvn_log(LOG_WARNING, "%s", NO_ENDING_QUOTE_TEXT);
      output[0] = '\0';
      return orig;
    }
    return input + 1;
  }

  for (; *input; input++) {
    unsigned char c = static_cast<unsigned char>(*input);
    if (c == '<') {
      while (o.len > 0 && (output[o.len - 1] == ' ' || output[o.len - 1] == '\t')) output[--o.len] = '\0';
      return input;
    }
    if (c == ':') break;
    if (is_display_char(c)) o.put(static_cast<char>(c));
  }
  output[0] = '\0';
  return orig;
}

int parse_uri_full(char *uri, const char *scheme, char **user, char **pass, char **hostport,
                   struct sip_uri_params *params, char **headers, char **residue) {
  for (char **o : {user, pass, hostport, headers, residue}) {
    if (o) *o = empty_text();
  }
  if (params) *params = sip_uri_params{empty_text(), empty_text(), empty_text(), empty_text(), empty_text(), 0};
  if (!uri || !*uri) return -1;

  int error = 0;
  if (scheme && !skip_scheme(&uri, scheme)) {
    if (debug_enabled()) cvn_log(LOG_DEBUG, NO_SCHEME_TEXT, uri, scheme);
    error = -1;
  }

  char *userinfo = uri;
  if (hostport) {
    char *at = strchr(uri, '@');
    if (at) {
      *at = '\0';
      uri = at + 1;
    } else {
      userinfo = empty_text();
    }
    *hostport = uri;
  }

  if (pass) {
    char *colon = strchr(userinfo, ':');
    if (colon) {
      *colon = '\0';
      *pass = colon + 1;
    }
  }
  if (user) *user = userinfo;

  char *residue_candidate = uri;
  char *question = strrchr(uri, '?');
  if (question) {
    *question = '\0';
    char *hdrs = question + 1;
    if (headers) *headers = hdrs;
    char *semi = strrchr(hdrs, ';');
    if (semi) {
      *semi = '\0';
      residue_candidate = semi + 1;
    } else {
      residue_candidate = hdrs + strlen(hdrs);
    }
  }

  char *param_list = nullptr;
  char *semi = strchr(uri, ';');
  if (semi) {
    *semi = '\0';
    param_list = semi + 1;
  }

  if (params && param_list) {
    char *end = take_params(param_list, params);
    if (end && end > residue_candidate) residue_candidate = end;
  }
  if (residue) *residue = residue_candidate;
  return error;
}

int parse_name_addr_full(char *uri, const char *scheme, char **name, char **user, char **pass, char **hostport,
                         struct sip_uri_params *params, char **headers, char **residue) {
  char *orig = uri;
  std::vector<char> display(DISPLAY_NAME_SIZE, '\0');
  if (name) {
    *name = empty_text();
    if (uri) uri = const_cast<char *>(get_calleridname(uri, display.data(), display.size()));
  }

  char *tmp_uri = nullptr;
  char *tmp_residue = nullptr;
  int res = get_in_brackets_full(uri, &tmp_uri, &tmp_residue);
  if (res == 0) {
    if (*tmp_residue) tmp_residue++;
    if (residue) *residue = tmp_residue;
  }

  // The name is never longer than the text it was read from, which lies before the URI.
  if (name && display[0]) {
    size_t len = strlen(display.data());
    memcpy(orig, display.data(), len + 1);
    *name = orig;
  }

  return parse_uri_full(tmp_uri, scheme, user, pass, hostport, params, headers, res == 0 ? nullptr : residue);
}

int parse_uri_transport(char *uri, const char *scheme, char **user, char **pass, char **hostport, char **transport) {
  sip_uri_params params;
  int res = parse_uri_full(uri, scheme, user, pass, hostport, &params, nullptr, nullptr);
  if (transport) *transport = params.transport;
  return res;
}
