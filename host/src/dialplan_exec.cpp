// Running a message through the dialplan: from priority 1 of its context and extension onwards,
// each priority's argument with ${...} substituted, for the applications a message run knows
// (Set, MessageSend, NoOp, ExecIf, MessageDrop). The MESSAGE and MESSAGE_DATA functions act on
// the running message.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "corvane/app.h"
#include "corvane/logger.h"
#include "corvane/pbx.h"
#include "corvane/strings.h"
#include "dialplan_internal.h"
#include "dialplan_vars.h"
#include "msg_internal.h"

namespace {

using corvane::ci_less;

// Largest result of one function read during substitution.
constexpr size_t FUNC_READ_MAX = 8192;
// Deepest nesting of ${...} substitution, and longest run, so no dialplan can loop forever.
constexpr int SUBST_DEPTH_MAX = 16;
constexpr int RUN_PRIORITIES_MAX = 1000;

thread_local cvn_msg *current_msg = nullptr;

// The state of one message's run: its own variables (what Set gives a plain name).
struct msg_run {
  cvn_msg *msg;
  std::map<std::string, std::string, ci_less> vars;
};

std::string substitute(msg_run &run, const std::string &in, int depth);

std::string evaluate(msg_run &run, const std::string &expr) {
  if (!expr.empty() && expr.back() == ')' && expr.find('(') != std::string::npos) {
    std::vector<char> buf(FUNC_READ_MAX);
    if (cvn_func_read(nullptr, expr.c_str(), buf.data(), buf.size()) != 0) return std::string();
    return std::string(buf.data());
  }
  auto it = run.vars.find(expr);
  if (it != run.vars.end()) return it->second;
  return corvane::global_var_get(expr);
}

// Replaces every ${expr} (expressions may nest); a "${" without its closing brace stays as text.
std::string substitute(msg_run &run, const std::string &in, int depth) {
  if (depth > SUBST_DEPTH_MAX) return in;
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] == '$' && i + 1 < in.size() && in[i + 1] == '{') {
      size_t j = i + 2;
      int level = 1;
      for (; j < in.size(); ++j) {
        if (in[j] == '{')
          ++level;
        else if (in[j] == '}' && --level == 0)
          break;
      }
      if (j >= in.size()) {
        out.append(in, i, std::string::npos);
        break;
      }
      std::string expr = substitute(run, in.substr(i + 2, j - i - 2), depth + 1);
      out += evaluate(run, expr);
      i = j + 1;
    } else {
      out += in[i++];
    }
  }
  return out;
}

int app_set(msg_run &run, const std::string &arg) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) {
    cvn_log(LOG_WARNING, "Set requires an argument of the form NAME=value.\n");
    return 0;
  }
  std::string name = arg.substr(0, eq);
  std::string value = arg.substr(eq + 1);
  if (name.back() == ')' && name.find('(') != std::string::npos) {
    cvn_func_write(nullptr, name.c_str(), value.c_str());
  } else if (value.empty()) {
    run.vars.erase(name);
  } else {
    run.vars[name] = value;
  }
  return 0;
}

int app_message_send(msg_run &run, const std::string &arg) {
  std::vector<char> buf(arg.begin(), arg.end());
  buf.push_back('\0');
  char *fields[2] = {nullptr, nullptr};
  unsigned int n = __cvn_app_separate_args(buf.data(), ',', 1, fields, 2);
  const char *to = n >= 1 ? fields[0] : "";
  const char *from = n >= 2 ? fields[1] : "";
  const char *status = "SUCCESS";
  if (!to || !*to || !strchr(to, ':')) {
    cvn_log(LOG_WARNING, "MessageSend requires a destination URI of the form tech:destination.\n");
    status = "INVALID_URI";
  } else if (corvane::msg_send_via_tech(run.msg, to, from) != 0) {
    status = "FAILURE";
  }
  run.vars["MESSAGE_SEND_STATUS"] = status;
  return 0;
}

// The applications a message run executes; anything else ends the run. An application that
// returns non-zero ends the run too.
struct msg_app {
  const char *name;
  int (*exec)(msg_run &run, const std::string &arg);
};
int app_noop(msg_run &, const std::string &) { return 0; }

// Ends the run: the message goes no further. The argument, the reason, is logged as a warning.
int app_message_drop(msg_run &, const std::string &arg) {
  cvn_log(LOG_WARNING, "%s\n", arg.empty() ? "Message dropped by the dialplan." : arg.c_str());
  return -1;
}

const msg_app *find_app(const std::string &name);

// ExecIf(CONDITION?APP(ARGS)): runs APP with ARGS when CONDITION (the text before the first "?",
// already substituted) is neither empty nor "0"; its result is the run's. The arguments are not
// substituted a second time.
int app_exec_if(msg_run &run, const std::string &arg) {
  const size_t q = arg.find('?');
  const size_t open = arg.find('(', q == std::string::npos ? 0 : q);
  if (q == std::string::npos || open == std::string::npos || arg.back() != ')') {
    cvn_log(LOG_WARNING, "ExecIf requires an argument of the form CONDITION?APP(ARGS).\n");
    return 0;
  }
  const std::string condition = arg.substr(0, q);
  if (condition.empty() || condition == "0") return 0;
  const std::string name = arg.substr(q + 1, open - q - 1);
  const msg_app *app = find_app(name);
  if (!app) {
    cvn_log(LOG_WARNING, "Application '%s' cannot run for a message.\n", name.c_str());
    return -1;
  }
  return app->exec(run, arg.substr(open + 1, arg.size() - open - 2));
}

const msg_app msg_apps[] = {
    {"Set", app_set},        {"MessageSend", app_message_send}, {"NoOp", app_noop},
    {"ExecIf", app_exec_if}, {"MessageDrop", app_message_drop},
};

const msg_app *find_app(const std::string &name) {
  for (const msg_app &a : msg_apps)
    if (strcasecmp(a.name, name.c_str()) == 0) return &a;
  return nullptr;
}

// ---- MESSAGE(field) and MESSAGE_DATA(name) ----
constexpr const char MARK_ALL_OUTBOUND[] = "mark_all_outbound";

int message_read(cvn_channel *, const char *, char *data, char *buf, size_t len) {
  cvn_msg *msg = current_msg;
  if (!msg) {
    cvn_log(LOG_WARNING, "MESSAGE() is only available while a message is routed.\n");
    return -1;
  }
  const char *value = nullptr;
  if (strcasecmp(data, "to") == 0)
    value = cvn_msg_get_to(msg);
  else if (strcasecmp(data, "from") == 0)
    value = cvn_msg_get_from(msg);
  else if (strcasecmp(data, "body") == 0)
    value = cvn_msg_get_body(msg);
  else if (strcasecmp(data, "custom_data") == 0)
    value = "";
  else
    return -1;
  cvn_copy_string(buf, value ? value : "", len);
  return 0;
}

int message_write(cvn_channel *, const char *, char *data, const char *value) {
  cvn_msg *msg = current_msg;
  if (!msg) return -1;
  if (strcasecmp(data, "to") == 0) return cvn_msg_set_to(msg, "%s", value);
  if (strcasecmp(data, "from") == 0) return cvn_msg_set_from(msg, "%s", value);
  if (strcasecmp(data, "body") == 0) return cvn_msg_set_body(msg, "%s", value);
  if (strcasecmp(data, "custom_data") == 0) {
    if (strcmp(value, MARK_ALL_OUTBOUND) == 0) corvane::msg_mark_all_outbound(msg);
    return 0;
  }
  return -1;
}

int message_data_read(cvn_channel *, const char *, char *data, char *buf, size_t len) {
  cvn_msg *msg = current_msg;
  if (!msg) return -1;
  const char *value = cvn_msg_get_var(msg, data);
  cvn_copy_string(buf, value ? value : "", len);
  return 0;
}

// What the dialplan writes is sent along: MESSAGE_DATA sets outbound variables. As Set of a
// plain name, setting an empty value clears the variable.
int message_data_write(cvn_channel *, const char *, char *data, const char *value) {
  cvn_msg *msg = current_msg;
  if (!msg) return -1;
  return cvn_msg_set_var_outbound(msg, data, value && *value ? value : nullptr);
}

cvn_custom_function message_function = {"MESSAGE", message_read, message_write};
cvn_custom_function message_data_function = {"MESSAGE_DATA", message_data_read, message_data_write};

const bool functions_registered =
    (cvn_custom_function_register(&message_function), cvn_custom_function_register(&message_data_function), true);

}  // namespace

namespace corvane {

cvn_msg *msg_current(void) { return current_msg; }

msg_current_scope::msg_current_scope(cvn_msg *msg) : prev_(current_msg) { current_msg = msg; }
msg_current_scope::~msg_current_scope() { current_msg = prev_; }

void dialplan_run_msg(cvn_msg *msg) {
  (void)functions_registered;
  std::string context = cvn_msg_get_context(msg);
  std::string exten = cvn_msg_get_exten(msg);
  msg_current_scope scope(msg);
  msg_run run{msg, {}};
  int ran = 0;
  for (int prio = 1; prio <= RUN_PRIORITIES_MAX; ++prio) {
    priority_copy p;
    if (!dialplan_find(context, exten, prio, &p)) break;
    ++ran;
    const msg_app *app = find_app(p.app);
    if (!app) {
      cvn_log(LOG_WARNING, "Application '%s' cannot run for a message (%s@%s priority %d).\n", p.app.c_str(),
              exten.c_str(), context.c_str(), prio);
      break;
    }
    if (app->exec(run, substitute(run, p.data, 0)) != 0) break;
  }
  if (!ran)
    cvn_log(LOG_WARNING, "No dialplan for message to extension '%s' in context '%s'.\n", exten.c_str(),
            context.c_str());
}

}  // namespace corvane
