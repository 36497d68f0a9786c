// The configuration file format: "[section]" headers, "key = value" or "key => value" lines,
// ";" comments to the end of the line ("\;" is a literal semicolon), blank lines ignored and
// whitespace around names and values trimmed. Anything else makes the whole file invalid, with a
// warning naming the file and the line (counted from 1).
#include <new>
#include <string>
#include <string_view>

#include "config_internal.h"
#include "config_model.h"
#include "corvane/logger.h"

#define CONFIG_TEXT_NOT_TEXT "Configuration file %s, line %d: bytes that are not text\n"
#define CONFIG_TEXT_NO_SECTION "Configuration file %s, line %d: a variable outside any [section]\n"
#define CONFIG_TEXT_BAD_SECTION "Configuration file %s, line %d: malformed [section] header\n"
#define CONFIG_TEXT_NO_EQUALS "Configuration file %s, line %d: no '=' in the line\n"
#define CONFIG_TEXT_NO_MEMORY "Configuration file %s, line %d: out of memory\n"

namespace corvane {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Text is printable bytes, tab and the line ends; bytes from 0x80 up pass (encoded text).
bool is_text(std::string_view line) {
  for (char ch : line) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\v' && c != '\f') || c == 0x7f) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The line without its comment; "\;" stands for ";".
std::string strip_comment(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == ';') {
      out += ';';
      ++i;
    } else if (line[i] == ';') {
      break;
    } else {
      out += line[i];
    }
  }
  return out;
}

}  // namespace

config_reader::config_reader(const std::string &name) : cfg_(new (std::nothrow) cvn_config), name_(name) {}

config_reader::~config_reader() { delete cfg_; }

bool config_reader::fail(const char *text) {
  cvn_log(LOG_WARNING, text, name_.c_str(), lineno_);
  delete cfg_;
  cfg_ = nullptr;
  return false;
}

bool config_reader::feed(std::string_view rest) {
  if (!cfg_) return false;
  if (lineno_ == 0 && rest.substr(0, 3) == "\xEF\xBB\xBF") rest.remove_prefix(3);  // a byte-order mark
  while (!rest.empty()) {
    ++lineno_;
    size_t eol = rest.find('\n');
    std::string_view raw = rest.substr(0, eol);
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
    if (!is_text(raw)) return fail(CONFIG_TEXT_NOT_TEXT);
    std::string stripped = strip_comment(raw);
    std::string_view line = trim(stripped);
    if (line.empty()) continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos || !trim(line.substr(close + 1)).empty())
        return fail(CONFIG_TEXT_BAD_SECTION);
      cat_ = cfg_->add_category(trim(line.substr(1, close - 1)));
      if (!cat_) return fail(CONFIG_TEXT_NO_MEMORY);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(CONFIG_TEXT_NO_EQUALS);
    if (!cat_) return fail(CONFIG_TEXT_NO_SECTION);
    std::string_view value = line.substr(eq + 1);
    if (!value.empty() && value.front() == '>') value.remove_prefix(1);
    if (!cfg_->add_variable(cat_, trim(line.substr(0, eq)), trim(value), lineno_)) return fail(CONFIG_TEXT_NO_MEMORY);
  }
  return true;
}

cvn_config *config_reader::finish() {
  cvn_config *cfg = cfg_;
  cfg_ = nullptr;
  return cfg ? cfg : CONFIG_STATUS_FILEINVALID;
}

cvn_config *config_parse(std::string_view text, const std::string &name) {
  config_reader reader(name);
  reader.feed(text);
  return reader.finish();
}

}  // namespace corvane
