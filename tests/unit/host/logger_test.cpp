/*
 * Checks how log calls become captured entries and output lines, when debug output is enabled, and
 * what a failed allocation reports. Text goes through the host's formatter, which escapes control
 * characters in values, and is then read back from the capture buffer or from a sink that collects
 * the written lines. The fixture silences echo, empties the buffer before each test, and
 * afterwards disarms allocation failures and compares the count of live objects. Debug levels and
 * the sink are not reset by it, so the tests that change them put them back themselves.
 */
#include <stdarg.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core_fixture.h"
#include "corvane/logger.h"
#include "corvane/object.h"
#include "corvane/strings.h"
#include "logger_internal.h"

namespace {

using logger_test = host_core_test;

// The value x%sy holds a conversion of its own and must come out unchanged, which shows that a
// formatted text is not used as a format again.
TEST_F(logger_test, LogLinesAreCapturedWithTheirSource) {
  cvn_log(CVN_LOG_WARNING, "mod.c", 12, "do_thing", "Bad value '%s' at %d\n", "x%sy", 3);
  __cvn_verbose("mod.c", 13, "do_thing", -1, "  == %s\n", "Started");
  auto all = cvtest::log_entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].level, CVN_LOG_WARNING);
  EXPECT_EQ(all[0].file, "mod.c");
  EXPECT_EQ(all[0].line, 12);
  EXPECT_EQ(all[0].func, "do_thing");
  EXPECT_EQ(all[0].text, "Bad value 'x%sy' at 3\n");
  EXPECT_EQ(all[1].level, CVN_LOG_VERBOSE);
  EXPECT_EQ(all[1].text, "  == Started\n");
  EXPECT_EQ(cvtest::log_count(CVN_LOG_WARNING, "Bad value 'x%sy' at 3\n"), 1u);
  EXPECT_EQ(cvtest::log_count(CVN_LOG_ERROR, "Bad value 'x%sy' at 3\n"), 0u);
}

// The attribute has the compiler check arguments against the format. It sits on a separate
// declaration because GCC does not accept it after the declarator of a definition.
std::string logged(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string logged(const char *fmt, ...) {
  cvtest::log_clear();
  va_list ap;
  va_start(ap, fmt);
  std::string text = corvane::log_format_escaped(fmt, ap);
  va_end(ap);
  return text;
}

// Values are escaped, the format's own text is not; numbers and padding are printf's.
TEST_F(logger_test, ControlCharactersOfValuesAreEscaped) {
  // A newline ending a value survives when the value ends the whole text, but just the last one:
  // `two` with two newlines keeps one and shows the other as \n. Padding counts the raw
  // characters, so a tab in %5s gets four spaces and then the two characters \t. A precision of 2
  // cuts before escaping. As in printf, a width of -4 means left-aligned and a precision of -1
  // means none.
  const std::pair<std::string, std::string> cases[] = {
      {logged("user '%s' unknown\n", "a\r\nFORGED LINE"), "user 'a\\r\\nFORGED LINE' unknown\n"},
      {logged("%s", "fixed text ending its line \n"), "fixed text ending its line \n"},
      {logged("%s", "two\n\n"), "two\\n\n"},
      {logged("[%c][%5s][%-4.2s]", '\n', "\t", "\x1b\x7fz"), "[\\n][    \\t][\\x1b\\x7f  ]"},
      {logged("parse failed:\n %s\n", "<a>\n</a>"), "parse failed:\n <a>\\n</a>\n"},
      {logged("%.*s|%*d|%.*s", 3, "abcdef", -4, 7, -1, "all"), "abc|7   |all"},
  };
  for (const auto &[got, want] : cases) EXPECT_EQ(want, got);

  // The same arguments go through snprintf and the host's formatter. Each length modifier has to
  // fetch its argument with the right type, or the values after it would be wrong. The 300 under
  // %hhu is reduced to 44, and %% takes no argument.
  char direct[256];
  snprintf(direct, sizeof direct, "%d %ld %lld %zu %x %#o %hhu %5.2f %g %p %% %jd", -3, 4L, -5LL,
           static_cast<size_t>(6), 255u, 8u, 300, 3.14159, 1e-9, static_cast<void *>(direct),
           static_cast<intmax_t>(-9));
  EXPECT_EQ(direct, logged("%d %ld %lld %zu %x %#o %hhu %5.2f %g %p %% %jd", -3, 4L, -5LL, static_cast<size_t>(6), 255u,
                           8u, 300, 3.14159, 1e-9, static_cast<void *>(direct), static_cast<intmax_t>(-9)));
}

// What reaches the log output is one line however many line breaks a value holds.
TEST_F(logger_test, AValueCannotStartALineOfItsOwn) {
  std::string written;
  // The sink holds a reference to `written`, so it must be removed before this test returns.
  corvane::log_set_sink([&](const std::string &line) { written += line; });
  corvane::log_set_echo(true);
  cvn_log(CVN_LOG_WARNING, "sip.c", 1, "route", "No dialplan for '%s'.\n", "x\r\n[2000-01-01] ERROR[1]: forged");
  __cvn_verbose("sip.c", 2, "route", -1, "  == %s\n", "v\rw");
  corvane::log_set_echo(false);
  corvane::log_set_sink(nullptr);
  // Two calls give two line ends, although the first value contains a line break of its own.
  EXPECT_EQ(2, std::count(written.begin(), written.end(), '\n')) << written;
  EXPECT_EQ(std::string::npos, written.find('\r'));
  EXPECT_NE(std::string::npos, written.find("No dialplan for 'x\\r\\n[2000-01-01] ERROR[1]: forged'.\n"));
  EXPECT_NE(std::string::npos, written.find("  == v\\rw\n"));
}

// Either level is enough: the module's turns on res_x alone, the host's also reaches res_y, which
// has no level of its own. Both go back to 0 because they outlast the test.
TEST_F(logger_test, DebugIsEnabledByTheHostOrTheModuleLevel) {
  EXPECT_FALSE(cvn_debug_enabled("res_x", 1));
  cvtest::set_module_debug("res_x", 1);
  EXPECT_TRUE(cvn_debug_enabled("res_x", 1));
  EXPECT_FALSE(cvn_debug_enabled("res_y", 1));
  EXPECT_EQ(cvn_module_debug_level("res_x"), 1);
  cvtest::set_module_debug("res_x", 0);
  cvtest::set_host_debug(1);
  EXPECT_TRUE(cvn_debug_enabled("res_y", 1));
  EXPECT_EQ(cvn_option_debug(), 1);
  cvtest::set_host_debug(0);
  EXPECT_FALSE(cvn_debug_enabled("res_y", 1));
}

// Each checked allocation helper, failed on purpose, logs the caller's function, line and file,
// from the host's own source position.
TEST_F(logger_test, InjectedAllocationFailuresAreLogged) {
  struct rec {
    CVN_DECLARE_STRING_FIELDS(CVN_STRING_FIELD(name););
  };
  // The lambdas capture nothing, so they convert to plain function pointers. Each turns its
  // helper's own failure sign, null or -1, into true.
  struct helper {
    const char *name;
    bool (*fails)();  // calls the helper as "caller_fn" at line 42 of "caller.c"
  } helpers[] = {
      {"object", [] { return __cvo_alloc(8, nullptr, "", "caller.c", 42, "caller_fn") == nullptr; }},
      {"dyn_str", [] { return __cvn_str_create(16, "caller.c", 42, "caller_fn") == nullptr; }},
      {"container",
       [] { return __cvo_container_alloc(3, nullptr, nullptr, "", "caller.c", 42, "caller_fn") == nullptr; }},
      {"string_fields",
       [] {
         rec r{};
         return __cvn_string_field_init(&r.__field_pool, &r.__field_begin, &r.__field_end, 64, "caller.c", 42,
                                        "caller_fn") == -1;
       }},
  };
  const std::string text = "Memory Allocation Failure in function caller_fn at line 42 of caller.c\n";
  for (const helper &h : helpers) {
    cvtest::log_clear();
    // Armed after the log is cleared and right before the call, so that the next allocation, the
    // helper's own, is the one to fail.
    cvtest::alloc_fail_nth(1);
    EXPECT_TRUE(h.fails()) << h.name;
    auto found = cvtest::log_find(CVN_LOG_ERROR, text);
    ASSERT_EQ(found.size(), 1u) << h.name;
    // The caller's position belongs in the text alone; the entry's file, function and line are
    // those of the host code that logged it.
    EXPECT_NE(found[0].file, "caller.c");
    EXPECT_NE(found[0].func, "caller_fn");
    EXPECT_GT(found[0].line, 0);
  }
}

// The count runs across different helpers: object, string, then the third call fails. The fourth
// succeeds, so the failure does not repeat, and one log entry is expected in all.
TEST_F(logger_test, OnlyTheNthAllocationFails) {
  cvtest::alloc_fail_nth(3);
  void *a = cvo_alloc(4, nullptr);
  cvn_str *b = cvn_str_create(4);
  void *c = cvo_alloc(4, nullptr);
  void *d = cvo_alloc(4, nullptr);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(cvtest::log_entries().size(), 1u);
  // The live objects are released before TearDown compares the count; c is null and has nothing to
  // release.
  cvo_ref(a, -1);
  cvo_ref(d, -1);
  cvn_str_free(b);
}

}  // namespace
