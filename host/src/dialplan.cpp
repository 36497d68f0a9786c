// The global dialplan: contexts of extensions, each a set of numbered priorities (and the hint,
// priority -1), every item tagged with the registrar that added it.
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/logger.h"
#include "corvane/pbx.h"
#include "corvane/strings.h"
#include "dialplan_internal.h"
#include "msg_internal.h"

namespace {

using corvane::ci_less;

struct priority_item {
  std::string label;
  std::string callerid;
  std::string app;
  std::string data;
  std::string registrar;
};

struct extension_item {
  std::string name;
  std::map<int, priority_item> priorities;
};

}  // namespace

struct cvn_context {
  std::string name;
  std::string registrar;
  std::map<std::string, extension_item, ci_less> extensions;
};

namespace {

struct dialplan {
  std::mutex lock;  // guards contexts and everything in them
  std::map<std::string, std::unique_ptr<cvn_context>, ci_less> contexts;
};

dialplan &dp() {
  static dialplan *d = new dialplan;  // never destroyed: modules may unload during exit
  return *d;
}

const char *text(const char *s) { return s ? s : ""; }

// Whether `con` still names a live context; the pointer is only compared, never followed first.
bool alive_locked(dialplan &d, const cvn_context *con) {
  for (auto &[name, c] : d.contexts)
    if (c.get() == con) return true;
  return false;
}

bool registrar_matches(const char *registrar, const std::string &owner) { return !registrar || owner == registrar; }

void purge_registrar(cvn_context &c, const char *registrar) {
  for (auto e = c.extensions.begin(); e != c.extensions.end();) {
    for (auto p = e->second.priorities.begin(); p != e->second.priorities.end();) {
      if (registrar_matches(registrar, p->second.registrar))
        p = e->second.priorities.erase(p);
      else
        ++p;
    }
    if (e->second.priorities.empty())
      e = c.extensions.erase(e);
    else
      ++e;
  }
}

corvane::priority_copy copy_priority(const cvn_context &c, const extension_item &e, int prio, const priority_item &p) {
  return corvane::priority_copy{c.name, e.name, prio, p.label, p.app, p.data, p.registrar};
}

}  // namespace

extern "C" {

void cvn_free_ptr(void *ptr) { free(ptr); }

struct cvn_context *cvn_context_find_or_create(struct cvn_context **extcontexts, void *exttable, const char *name,
                                               const char *registrar) {
  if (extcontexts || exttable || !name) return nullptr;  // "" names a context like any other
  dialplan &d = dp();
  std::lock_guard<std::mutex> g(d.lock);
  auto it = d.contexts.find(name);
  if (it != d.contexts.end()) return it->second.get();
  auto con = std::make_unique<cvn_context>();
  con->name = name;
  con->registrar = text(registrar);
  cvn_context *raw = con.get();
  d.contexts.emplace(name, std::move(con));
  return raw;
}

struct cvn_context *cvn_context_find(const char *name) {
  if (!name) return nullptr;
  dialplan &d = dp();
  std::lock_guard<std::mutex> g(d.lock);
  auto it = d.contexts.find(name);
  return it == d.contexts.end() ? nullptr : it->second.get();
}

const char *cvn_get_context_name(struct cvn_context *con) {
  dialplan &d = dp();
  std::lock_guard<std::mutex> g(d.lock);
  return alive_locked(d, con) ? con->name.c_str() : "";
}

int cvn_add_extension(const char *context, int replace, const char *extension, int priority, const char *label,
                      const char *callerid, const char *application, void *data, cvn_data_destructor datad,
                      const char *registrar) {
  // The argument text is copied at once, so the host's ownership of `data` ends here.
  std::string data_text = data ? static_cast<const char *>(data) : "";
  if (data && datad) datad(data);
  if (!context || !extension || !*extension || (priority < 1 && priority != PRIORITY_HINT)) return -1;
  dialplan &d = dp();
  std::lock_guard<std::mutex> g(d.lock);
  auto it = d.contexts.find(context);
  if (it == d.contexts.end()) {
    cvn_log(LOG_WARNING, "Context '%s' does not exist; extension '%s' not added.\n", context, extension);
    return -1;
  }
  extension_item &e = it->second->extensions[extension];
  if (e.name.empty()) e.name = extension;
  if (!replace && e.priorities.count(priority)) {
    cvn_log(LOG_WARNING, "Priority %d of extension '%s' in '%s' already exists.\n", priority, extension, context);
    return -1;
  }
  // A priority added again with the texts it holds (a hint on every reload) is left as it is.
  priority_item &item = e.priorities[priority];
  if (item.label != text(label)) item.label = text(label);
  if (item.callerid != text(callerid)) item.callerid = text(callerid);
  if (item.app != text(application)) item.app = text(application);
  if (item.data != data_text) item.data = std::move(data_text);
  if (item.registrar != text(registrar)) item.registrar = text(registrar);
  return 0;
}

int cvn_context_remove_extension(const char *context, const char *extension, int priority, const char *registrar) {
  if (!context || !extension) return -1;
  dialplan &d = dp();
  std::lock_guard<std::mutex> g(d.lock);
  auto c = d.contexts.find(context);
  if (c == d.contexts.end()) return -1;
  auto e = c->second->extensions.find(extension);
  if (e == c->second->extensions.end()) return -1;
  int removed = 0;
  for (auto p = e->second.priorities.begin(); p != e->second.priorities.end();) {
    if ((priority == 0 || p->first == priority) && registrar_matches(registrar, p->second.registrar)) {
      p = e->second.priorities.erase(p);
      ++removed;
    } else {
      ++p;
    }
  }
  if (e->second.priorities.empty()) c->second->extensions.erase(e);
  return removed ? 0 : -1;
}

void cvn_context_destroy(struct cvn_context *con, const char *registrar) {
  dialplan &d = dp();
  std::lock_guard<std::mutex> g(d.lock);
  if (con && !alive_locked(d, con)) return;
  for (auto c = d.contexts.begin(); c != d.contexts.end();) {
    cvn_context &ctx = *c->second;
    if (con && &ctx != con) {
      ++c;
      continue;
    }
    purge_registrar(ctx, registrar);
    if (registrar_matches(registrar, ctx.registrar) && ctx.extensions.empty())
      c = d.contexts.erase(c);
    else
      ++c;
  }
}

int cvn_get_hint(char *hint, int hintsize, char *name, int namesize, struct cvn_channel *, const char *context,
                 const char *exten) {
  corvane::priority_copy p;
  if (!context || !exten || !corvane::dialplan_find(context, exten, PRIORITY_HINT, &p)) return 0;
  if (hint && hintsize > 0) cvn_copy_string(hint, p.app.c_str(), static_cast<size_t>(hintsize));
  if (name && namesize > 0) cvn_copy_string(name, p.exten.c_str(), static_cast<size_t>(namesize));
  return 1;
}

int cvn_exists_extension(struct cvn_channel *, const char *context, const char *exten, int priority, const char *) {
  return context && exten && corvane::dialplan_find(context, exten, priority, nullptr) ? 1 : 0;
}

}  // extern "C"

namespace corvane {

bool dialplan_find(const std::string &context, const std::string &exten, int priority, corvane::priority_copy *out) {
  dialplan &d = dp();
  std::lock_guard<std::mutex> g(d.lock);
  auto c = d.contexts.find(context);
  if (c == d.contexts.end()) return false;
  auto e = c->second->extensions.find(exten);
  if (e == c->second->extensions.end()) return false;
  auto p = e->second.priorities.find(priority);
  if (p == e->second.priorities.end()) return false;
  if (out) *out = copy_priority(*c->second, e->second, priority, p->second);
  return true;
}

std::vector<dialplan_context_copy> dialplan_copy(const std::string &name) {
  std::vector<dialplan_context_copy> out;
  dialplan &d = dp();
  std::lock_guard<std::mutex> g(d.lock);
  for (auto &[key, c] : d.contexts) {
    if (!name.empty() && !ci_equal(key, name)) continue;
    dialplan_context_copy copy{c->name, c->registrar, {}};
    for (auto &[ename, e] : c->extensions)
      for (auto &[prio, p] : e.priorities) copy.priorities.push_back(copy_priority(*c, e, prio, p));
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace corvane
