// The text of a log line: the format's own text as written, each value it formats with its
// control characters escaped, so that no value (a request URI, a header a sender chose) can end
// a line or start a forged one.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <wchar.h>

#include <string>

#include "logger_internal.h"

namespace corvane {
namespace {

// Expands a printf-style format one conversion at a time, so that text arguments can be escaped
// while the format's own text is copied through. For each conversion the parser rebuilds a small
// spec string, uses the length modifier to pull an argument of the matching type, and lets
// snprintf format that single value. Text and character results then pass through the escaper;
// numbers and pointers are appended directly. Arguments must be read in format order with their
// exact types, or every later one is misread.
enum class length_mod { none, hh, h, l, ll, j, z, t, big_l };

// Measures first, then writes: 12345 with "%d" needs 5, so the buffer gets 6 bytes for the NUL
// that snprintf adds, and the resize drops it again. T must be the type that `spec` expects. An
// empty result or a formatting error gives an empty string.
template <typename T>
std::string format_one(const std::string &spec, T value) {
  int need = snprintf(nullptr, 0, spec.c_str(), value);
  if (need <= 0) return std::string();
  std::string out(static_cast<size_t>(need) + 1, '\0');
  snprintf(out.data(), out.size(), spec.c_str(), value);
  out.resize(static_cast<size_t>(need));
  return out;
}

}  // namespace

std::string log_escape(const std::string &value, bool keep_final_newline) {
  std::string out;
  out.reserve(value.size());
  // The kept line break is left out of the loop and added back raw at the end: for "a\n\n" the
  // loop escapes the first break and the second stays real.
  const size_t kept = keep_final_newline && !value.empty() && value.back() == '\n' ? 1 : 0;
  for (size_t i = 0; i + kept < value.size(); ++i) {
    // Unsigned, so bytes from 0x80 up do not turn negative and fall under the 0x20 test; UTF-8
    // text passes through unchanged.
    const unsigned char c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for four characters and the NUL: byte 0x1b becomes \x1b.
          char hex[5];
          snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (kept) out += '\n';
  return out;
}

// Consumes `ap`; the caller must not read from it afterwards, only end it.
std::string log_format_escaped(const char *fmt, va_list ap) {
  std::string out;
  const char *p = fmt;
  while (*p) {
    const char *pct = strchr(p, '%');
    if (!pct) {
      out += p;
      break;
    }
    out.append(p, static_cast<size_t>(pct - p));
    const char *q = pct + 1;
    std::string spec = "%";
    while (*q && strchr("-+ #0'", *q)) spec += *q++;
    if (*q == '*') {
      // The width is written into the spec because format_one passes only the value. A negative
      // one still works: -8 gives "%-8", which printf reads as left-justified, width 8.
      spec += std::to_string(va_arg(ap, int));
      ++q;
    } else {
      while (*q >= '0' && *q <= '9') spec += *q++;
    }
    if (*q == '.') {
      ++q;
      if (*q == '*') {
        const int precision = va_arg(ap, int);
        if (precision >= 0) spec += "." + std::to_string(precision);  // a negative one is none
        ++q;
      } else {
        // A dot without digits stays in the spec, where printf takes it as precision 0.
        spec += '.';
        while (*q >= '0' && *q <= '9') spec += *q++;
      }
    }
    length_mod len = length_mod::none;
    const char *len_start = q;
    if (q[0] == 'h' && q[1] == 'h') {
      len = length_mod::hh;
      q += 2;
    } else if (q[0] == 'l' && q[1] == 'l') {
      len = length_mod::ll;
      q += 2;
    } else if (*q == 'h' || *q == 'l' || *q == 'j' || *q == 'z' || *q == 't' || *q == 'L' || *q == 'q') {
      len = *q == 'h'   ? length_mod::h
            : *q == 'l' ? length_mod::l
            : *q == 'j' ? length_mod::j
            : *q == 'z' ? length_mod::z
            : *q == 't' ? length_mod::t
            : *q == 'L' ? length_mod::big_l
                        : length_mod::ll;
      ++q;
    }
    spec.append(len_start, static_cast<size_t>(q - len_start));
    const char conv = *q;
    if (!conv) break;
    spec += conv;
    ++q;
    // A value that ends the whole text may end its line ("%s" of a fixed text of the caller's).
    const bool last = *q == '\0';
    switch (conv) {
      case '%':
        out += '%';
        break;
      case 'd':
      case 'i':
        switch (len) {
          case length_mod::l:
            out += format_one(spec, va_arg(ap, long));
            break;
          case length_mod::ll:
            out += format_one(spec, va_arg(ap, long long));
            break;
          case length_mod::j:
            out += format_one(spec, va_arg(ap, intmax_t));
            break;
          case length_mod::z:
            out += format_one(spec, va_arg(ap, ssize_t));
            break;
          case length_mod::t:
            out += format_one(spec, va_arg(ap, ptrdiff_t));
            break;
          // Also covers h and hh: a variadic call promotes char and short to int, so int is what
          // must be read. The modifier is still in the spec, so snprintf narrows the value: 300
          // with "%hhd" prints 44.
          default:
            out += format_one(spec, va_arg(ap, int));
        }
        break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
        switch (len) {
          case length_mod::l:
            out += format_one(spec, va_arg(ap, unsigned long));
            break;
          case length_mod::ll:
            out += format_one(spec, va_arg(ap, unsigned long long));
            break;
          case length_mod::j:
            out += format_one(spec, va_arg(ap, uintmax_t));
            break;
          case length_mod::z:
            out += format_one(spec, va_arg(ap, size_t));
            break;
          case length_mod::t:
            out += format_one(spec, va_arg(ap, ptrdiff_t));
            break;
          default:
            out += format_one(spec, va_arg(ap, unsigned int));
        }
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len == length_mod::big_l)
          out += format_one(spec, va_arg(ap, long double));
        else
          out += format_one(spec, va_arg(ap, double));
        break;
      case 'c':
        if (len == length_mod::l)
          out += log_escape(format_one(spec, static_cast<wint_t>(va_arg(ap, wint_t))), last);
        else
          out += log_escape(format_one(spec, va_arg(ap, int)), last);
        break;
      case 's':
        if (len == length_mod::l) {
          const wchar_t *w = va_arg(ap, const wchar_t *);
          out += log_escape(format_one(spec, w ? w : L"(null)"), last);
        } else {
          // Null is replaced because passing it to %s is undefined. Width and precision apply
          // before escaping, so they count the raw characters: "%.2s" of "a\nb" keeps the a and
          // the break, and the break is then written as two characters.
          const char *s = va_arg(ap, const char *);
          out += log_escape(format_one(spec, s ? s : "(null)"), last);
        }
        break;
      case 'p':
        out += format_one(spec, va_arg(ap, void *));
        break;
      case 'n':
        (void)va_arg(ap, void *);  // writes nothing back: a log line reports, it does not count
        break;
      default:
        // Not a conversion this formatter knows: the rest of the format is written as it stands,
        // with no further argument read.
        out.append(pct);
        return out;
    }
    p = q;
  }
  return out;
}

}  // namespace corvane
