// The configuration run: one pass over the kept copies of res_moravi_phone.conf, sip.conf,
// users.conf (twice) and voicemail.conf that creates and refreshes phones, gives lines their
// mailboxes and SIP settings, drops what no longer appears, reconfigures phones whose lines
// changed and keeps the hints in step. Also the four configuration hooks that replace the copies.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "corvane/config.h"
#include "corvane/db.h"
#include "corvane/logger.h"
#include "corvane/pbx.h"
#include "phone_container_walk.h"
#include "phone_documents.h"
#include "phone_message.h"
#include "phone_settings.h"
#include "phone_user_config.h"
#include "phone_user_index.h"
#include "phone_user_texts.h"
#include "phone_ref.h"
#include "phone_users.h"
#include "phone_utils.h"
#include "scoped_lock.h"

PHONE_MUTEX_DEFINE_STATIC(users_cfg_lock);
char default_line_context[PHONE_CONTEXT_SIZE] PHONE_GUARDED_BY(users_cfg_lock);
char voicemail_users_context[PHONE_CONTEXT_SIZE] PHONE_GUARDED_BY(users_cfg_lock);

namespace {

// The kept copies, each owned by the module. phone_users_cfg is the last copy of the module's
// file that loaded (none before the first); a host file's copy may also be the loader's
// invalid-file mark, which is never destroyed.
cvn_config *phone_users_cfg PHONE_GUARDED_BY(users_cfg_lock);
cvn_config *voicemail_cfg PHONE_GUARDED_BY(users_cfg_lock);
cvn_config *voicemail_users_cfg PHONE_GUARDED_BY(users_cfg_lock);
cvn_config *sip_cfg PHONE_GUARDED_BY(users_cfg_lock);
cvn_config *sip_users_cfg PHONE_GUARDED_BY(users_cfg_lock);

constexpr const char *GENERAL = "general";
constexpr const char *ZONEMESSAGES = "zonemessages";
constexpr const char *DEFAULT_CONTEXT = "default";

bool usable(const cvn_config *cfg) { return cfg && cfg != CONFIG_STATUS_FILEINVALID; }

void destroy_kept(cvn_config *&kept) {
  if (usable(kept)) cvn_config_destroy(kept);
  kept = nullptr;
}

// Keeps `cfg` in place of `kept`. A copy handed in again is kept, not destroyed.
void replace_kept(cvn_config *&kept, cvn_config *cfg) {
  if (kept == cfg) return;
  destroy_kept(kept);
  kept = cfg;
}

// The host files whose copies the hooks keep.
enum class host_file { sip, sip_users, voicemail, voicemail_users };

cvn_config *&kept_copy(host_file f) PHONE_REQUIRES(users_cfg_lock) {
  switch (f) {
    case host_file::sip_users:
      return sip_users_cfg;
    case host_file::voicemail:
      return voicemail_cfg;
    case host_file::voicemail_users:
      return voicemail_users_cfg;
    case host_file::sip:
      break;
  }
  return sip_cfg;
}

// Every object of a container as a reference, so that the work on each happens without the
// container's lock (the iterator holds none between steps).
template <typename T>
std::vector<phone_ref<T>> snapshot(phone_container_walk<T> &&walk) {
  std::vector<phone_ref<T>> all;
  while (phone_ref<T> o = walk.next()) all.push_back(std::move(o));
  return all;
}

bool is_linked(phone_user *u) PHONE_REQUIRES(users_cfg_lock) { return phone_user_record_of(u)->linked; }
bool is_linked(phone_line *l) PHONE_REQUIRES(users_cfg_lock) { return phone_line_record_of(l)->linked; }

void general_value(cvn_config *cfg, const char *key, char *out, size_t size) {
  const char *v = usable(cfg) ? cvn_variable_retrieve(cfg, GENERAL, key) : nullptr;
  phone_copy_text(out, (v && *v) ? v : DEFAULT_CONTEXT, size);
}

// The section names of a configuration in file order.
char *first_section(cvn_config *cfg) { return cvn_category_browse(cfg, nullptr); }
char *next_section(cvn_config *cfg, const char *cat) { return cvn_category_browse(cfg, cat); }

// Lookups by name that try first where the answer is expected: a run meets phones and lines in
// much the order the run before met them (the order of the file), so the object after the last
// one found is tried (and the one after it, for an object gone in between), and the container is
// asked only when neither has the name. Either way the answer is the linked object of that name:
// a candidate is taken only while it is linked (its mark changes only with its link and unlink,
// under users_cfg_lock, which the lookups hold), names are unique among linked objects, and they
// are compared as the containers compare them (cut to their fixed size, without regard to case).
template <typename T>
struct in_order_guess {
  std::vector<phone_ref<T>> kept;                  // the order, when it is kept here
  const std::vector<phone_ref<T>> *order = &kept;  // the order tried
  size_t next = 0;

  T *find(const char *name, T *(*by_name)(const char *)) PHONE_REQUIRES(users_cfg_lock) {
    if (name && *name) {
      char key[PHONE_NAME_SIZE];
      phone_copy_text(key, name, sizeof(key));
      for (size_t at = next; at < order->size() && at < next + 2; ++at) {
        T *candidate = (*order)[at].get();
        if (!candidate || strcasecmp(candidate->name, key) || !is_linked(candidate)) continue;
        next = at + 1;
        cvo_ref(candidate, +1);
        return candidate;
      }
    }
    return by_name(name);
  }
  // The order's own reference to `obj` when the last find met it there, handed over to the run
  // that confirms it instead of a new reference: what a run keeps is then let go by no order at
  // the run's end, so the end touches only what the run did not meet again.
  phone_ref<T> take_found(T *obj) {
    if (order != &kept || next == 0 || kept[next - 1].get() != obj) return phone_ref<T>();
    return std::move(kept[next - 1]);
  }
  // Keeps `now` as the order.
  void reset(std::vector<phone_ref<T>> &&now) {
    kept = std::move(now);
    order = &kept;
    next = 0;
  }
  // Tries the objects of `other`, which stays where it is while it is tried.
  void follow(const std::vector<phone_ref<T>> *other) {
    kept.clear();
    order = other;
    next = 0;
  }
};

// The current run: its number and what it has confirmed so far. Runs are serialised by
// users_cfg_lock, which guards all of it.
struct run_state {
  uint32_t number = 0;
  int phones_confirmed = 0;
  int phones_changed = 0;
  int lines_confirmed = 0;
  // While a run goes on: the phones and lines it confirmed, in the order it first did, which is
  // the order of the file and mostly that of the objects in memory.
  bool collecting = false;
  std::vector<phone_ref<phone_user>> phones;
  std::vector<phone_ref<phone_line>> lines;
  std::vector<bool> hinted;   // by place in `lines`: the line's hint was added after its last change
  std::vector<bool> indexed;  // by place in `lines`: the line was indexed after its last change
  // The phones and lines the last run confirmed, for the lookups of the phone sections of the
  // next; the lines this run confirmed, for the lookups of its line sections.
  in_order_guess<phone_user> phones_before;
  in_order_guess<phone_line> lines_before;
  in_order_guess<phone_line> lines_now;
};
run_state current_run PHONE_GUARDED_BY(users_cfg_lock);
// The number of the run going on, 0 between runs: published for the readers that take no lock
// of the run (phone_line_mailbox_read), which read it under the lock of the line they read.
std::atomic<uint32_t> run_in_progress{0};

// Starts a run: a new number, which no phone or line carries yet (0 is never one), and nothing
// confirmed. Replaces a walk that marks every phone and line as not yet seen.
void start_run() PHONE_REQUIRES(users_cfg_lock) {
  uint32_t n = current_run.number + 1;
  if (n == 0) n = 1;
  current_run.number = n;
  current_run.phones_confirmed = 0;
  current_run.phones_changed = 0;
  current_run.lines_confirmed = 0;
  current_run.phones.clear();
  current_run.lines.clear();
  current_run.hinted.clear();
  current_run.indexed.clear();
  current_run.lines_now.follow(&current_run.lines);
  current_run.collecting = true;
  run_in_progress.store(n, std::memory_order_release);
}

// Ends a run: what it confirmed is kept in order for the next run's lookups.
void end_run() PHONE_REQUIRES(users_cfg_lock) {
  run_in_progress.store(0, std::memory_order_release);
  current_run.collecting = false;
  current_run.lines_now.reset({});
  current_run.phones_before.reset(std::move(current_run.phones));
  current_run.lines_before.reset(std::move(current_run.lines));
  current_run.phones.clear();
  current_run.lines.clear();
  current_run.hinted.clear();
  current_run.indexed.clear();
}

// A reference for the run's list of what it confirmed: the one the last run's order holds when
// the lookup met the object there, else a new one.
template <typename T>
phone_ref<T> run_reference(in_order_guess<T> &before, T *obj) PHONE_REQUIRES(users_cfg_lock) {
  phone_ref<T> ref = before.take_found(obj);
  if (!ref) {
    cvo_ref(obj, +1);
    ref.reset(obj);
  }
  return ref;
}

bool confirmed(phone_user *u) PHONE_REQUIRES(users_cfg_lock) {
  return phone_user_record_of(u)->confirmed_run == current_run.number;
}
bool confirmed(phone_line *l) PHONE_REQUIRES(users_cfg_lock) {
  return phone_line_record_of(l)->confirmed_run == current_run.number;
}

void process_phone_sections() PHONE_REQUIRES(users_cfg_lock) {
  cvn_config *cfg = phone_users_cfg;
  for (char *cat = first_section(cfg); cat; cat = next_section(cfg, cat)) {
    if (!strcasecmp(cat, GENERAL)) continue;
    const char *type = cvn_variable_retrieve(cfg, cat, "type");
    if (!type) {
      cvn_log(LOG_WARNING, PHONE_LOG_NO_TYPE, cat);
    } else if (!strcasecmp(type, "phone")) {
      build_user(cat, cfg);
    } else if (strcasecmp(type, "line") && strcasecmp(type, "external_line")) {
      cvn_log(LOG_WARNING, PHONE_LOG_UNKNOWN_TYPE, type, cat);
    }
  }
}

void process_voicemail_mailboxes() PHONE_REQUIRES(users_cfg_lock) {
  cvn_config *cfg = voicemail_cfg;
  if (!usable(cfg)) return;
  for (char *cat = first_section(cfg); cat; cat = next_section(cfg, cat)) {
    if (!strcasecmp(cat, GENERAL) || !strcasecmp(cat, ZONEMESSAGES)) continue;
    for (cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) set_mailbox(v->name, cat);
  }
}

// Whether a users.conf section takes part in a view: the section's own word decides, else the
// general section's.
bool users_section_has(cvn_config *cfg, const char *cat, const char *key, bool general_yes) {
  const char *v = cvn_variable_retrieve(cfg, cat, key);
  return general_yes ? !cvn_false(v) : cvn_true(v) != 0;
}

void process_users_mailboxes() PHONE_REQUIRES(users_cfg_lock) {
  cvn_config *cfg = voicemail_users_cfg;
  if (!usable(cfg)) return;
  bool general_yes = cvn_true(cvn_variable_retrieve(cfg, GENERAL, "hasvoicemail"));
  for (char *cat = first_section(cfg); cat; cat = next_section(cfg, cat)) {
    if (!strcasecmp(cat, GENERAL)) continue;
    if (users_section_has(cfg, cat, "hasvoicemail", general_yes)) set_mailbox(cat, voicemail_users_context);
  }
}

// Applies a section to the existing line of its name, confirming that line. A section of the
// module's own file comes after every other source, so the line then holds what it will hold at
// the end of the run unless a later section of the same name changes it again: a hint that stays
// in place is added again at once, while the line is at hand, and left out of the run's last
// step (a later section of the line decides again).
void apply_line_section(cvn_config *cfg, const char *cat, bool last_source = false) PHONE_REQUIRES(users_cfg_lock) {
  if (!*cat) return;
  phone_ref<phone_line> line(current_run.lines_now.find(cat, phone_line_find));
  if (!line) return;
  phone_object_lock lock(line.get());
  phone_line_confirm(line.get());
  for (cvn_variable *v = cvn_variable_browse(cfg, cat); v; v = v->next) set_line_option(v->name, v->value, line.get());
  if (!last_source || !current_run.collecting) return;
  const size_t at = phone_line_record_of(line.get())->run_index;
  if (at >= current_run.lines.size() || current_run.lines[at].get() != line.get()) return;
  // Indexed now, while the line is at hand; a later section of the line indexes it again.
  phone_line_index_update(line.get());
  current_run.indexed[at] = true;
  // Only a hint that stays where it is, in a context that exists, is added at once: one that
  // moves or needs its context made waits for the line's last section, so that no context is
  // made for a value a later section replaces.
  const bool in_place =
      line->hint_context[0] && !strcmp(line->hint_context, line->context) && cvn_context_find(line->context);
  if (in_place) phone_hint_update(line.get());
  current_run.hinted[at] = in_place;
}

// Adds the hints of the lines the run confirmed that no section of the module's file has given
// one since their last change.
void hint_remaining_lines() PHONE_REQUIRES(users_cfg_lock) {
  for (size_t i = 0; i < current_run.lines.size(); ++i)
    if (!current_run.hinted[i]) phone_hint_update(current_run.lines[i].get());
}

void process_lines_sip() PHONE_REQUIRES(users_cfg_lock) {
  current_run.lines_now.next = 0;  // each source in its own order
  cvn_config *cfg = sip_cfg;
  if (!usable(cfg)) return;
  for (char *cat = first_section(cfg); cat; cat = next_section(cfg, cat))
    if (strcasecmp(cat, GENERAL)) apply_line_section(cfg, cat);
}

void process_lines_sip_user() PHONE_REQUIRES(users_cfg_lock) {
  current_run.lines_now.next = 0;  // each source in its own order
  cvn_config *cfg = sip_users_cfg;
  if (!usable(cfg)) return;
  bool general_yes = cvn_true(cvn_variable_retrieve(cfg, GENERAL, "hassip"));
  for (char *cat = first_section(cfg); cat; cat = next_section(cfg, cat)) {
    if (!strcasecmp(cat, GENERAL)) continue;
    if (users_section_has(cfg, cat, "hassip", general_yes)) apply_line_section(cfg, cat);
  }
}

void process_lines_dp() PHONE_REQUIRES(users_cfg_lock) {
  current_run.lines_now.next = 0;  // each source in its own order
  cvn_config *cfg = phone_users_cfg;
  for (char *cat = first_section(cfg); cat; cat = next_section(cfg, cat)) {
    if (!strcasecmp(cat, GENERAL)) continue;
    const char *type = cvn_variable_retrieve(cfg, cat, "type");
    if (!type) {
      cvn_log(LOG_WARNING, PHONE_LOG_NO_TYPE, cat);
    } else if (!strcasecmp(type, "line") || !strcasecmp(type, "external_line")) {
      apply_line_section(cfg, cat, true);
    }
  }
}

// A line takes its extension from several sources in a run, after a reset by each phone that
// lists it, so the run indexes it as it leaves it: at its last section of the module's file (the
// last source), else here.
void index_remaining_lines() PHONE_REQUIRES(users_cfg_lock) {
  for (size_t i = 0; i < current_run.lines.size(); ++i) {
    if (current_run.indexed[i]) continue;
    phone_object_lock lock(current_run.lines[i].get());
    phone_line_index_update(current_run.lines[i].get());
  }
}

// Every linked object the run confirmed was counted once, so a container holding more than the
// count holds something to drop; otherwise the walk is left out.
void drop_stale_lines() PHONE_REQUIRES(users_cfg_lock) {
  if (phone_line_count() == current_run.lines_confirmed) return;
  for (auto &l : snapshot(phone_line_walk())) {
    {
      phone_object_lock lock(l.get());
      if (confirmed(l.get())) continue;
      phone_hint_remove(l.get());
    }
    phone_line_unlink(l.get());
  }
}

void drop_stale_phone(phone_user *u) PHONE_REQUIRES(users_cfg_lock) {
  phone_user_reconfigure(u);
  {
    phone_object_lock lock(u);
    cvn_db_del(PHONE_USERS_DB_FAMILY, u->name);
    if (u->last_session_id[0]) phone_msg_session_mark_inactive(u->last_session_id);
    cvn_string_field_set(u, last_session_id, "");
  }
  phone_user_unlink(u);
}

void drop_stale_phones_and_reconfigure() PHONE_REQUIRES(users_cfg_lock) {
  if (current_run.phones_changed == 0 && phone_user_count() == current_run.phones_confirmed) return;
  for (auto &u : snapshot(phone_user_walk())) {
    bool stale;
    bool changed;
    {
      phone_object_lock lock(u.get());
      stale = !confirmed(u.get());
      changed = u->flags & USER_FLAG_CHANGED;
      if (!stale) u->flags = static_cast<uint8_t>(u->flags & ~USER_FLAG_CHANGED);
    }
    if (stale) {
      drop_stale_phone(u.get());
    } else if (changed) {
      phone_user_reconfigure(u.get());
    }
  }
}

}  // namespace

bool phone_user_confirm(phone_user *user) {
  phone_user_record *r = phone_user_record_of(user);
  if (r->confirmed_run == current_run.number) return false;
  r->confirmed_run = current_run.number;
  ++current_run.phones_confirmed;
  if (current_run.collecting) current_run.phones.push_back(run_reference(current_run.phones_before, user));
  return true;
}

bool phone_line_confirm(phone_line *line) {
  phone_line_record *r = phone_line_record_of(line);
  if (r->confirmed_run == current_run.number) return false;
  r->confirmed_run = current_run.number;
  ++current_run.lines_confirmed;
  if (current_run.collecting) {
    r->run_index = static_cast<uint32_t>(current_run.lines.size());
    current_run.lines.push_back(run_reference(current_run.lines_before, line));
    current_run.hinted.push_back(false);
    current_run.indexed.push_back(false);
  }
  return true;
}

void phone_config_run_count_changed(void) { ++current_run.phones_changed; }

phone_user *phone_config_run_user_find(const char *name) {
  return current_run.collecting ? current_run.phones_before.find(name, phone_user_find) : phone_user_find(name);
}

phone_line *phone_config_run_line_find(const char *name) {
  return current_run.collecting ? current_run.lines_before.find(name, phone_line_find) : phone_line_find(name);
}

uint32_t phone_config_run_in_progress(void) { return run_in_progress.load(std::memory_order_acquire); }

bool phone_users_cfg_offer(cvn_config *cfg, const char *filename) {
  if (usable(cfg)) {
    replace_kept(phone_users_cfg, cfg);
    return true;
  }
  cvn_log(LOG_WARNING, phone_users_cfg ? PHONE_LOG_CONFIG_KEPT : PHONE_LOG_CONFIG_UNUSED, filename);
  return false;
}

void phone_users_cfg_destroy_all(void) {
  phone_scoped_lock guard(&users_cfg_lock);
  current_run.phones_before.reset({});
  current_run.lines_before.reset({});
  current_run.lines_now.reset({});
  destroy_kept(phone_users_cfg);
  destroy_kept(voicemail_cfg);
  destroy_kept(voicemail_users_cfg);
  destroy_kept(sip_cfg);
  destroy_kept(sip_users_cfg);
}

int process_phone_config(void) {
  // The locks are taken before the kept copy is looked at, so that a run never reads a copy that
  // another thread is replacing.
  phone_scoped_lock settings(&module_cfg_lock);
  phone_scoped_lock guard(&users_cfg_lock);
  if (!usable(phone_users_cfg)) return -1;

  memset(default_line_context, 0, sizeof(default_line_context));
  memset(voicemail_users_context, 0, sizeof(voicemail_users_context));
  general_value(voicemail_cfg, "userscontext", voicemail_users_context, sizeof(voicemail_users_context));
  general_value(sip_cfg, "context", default_line_context, sizeof(default_line_context));

  start_run();
  process_phone_sections();
  process_voicemail_mailboxes();
  process_users_mailboxes();
  process_lines_sip();
  process_lines_sip_user();
  process_lines_dp();
  drop_stale_lines();
  drop_stale_phones_and_reconfigure();
  // What is left in the container is what the run confirmed: the hints not yet added are, in
  // the order the run met the lines rather than the container's.
  hint_remaining_lines();
  index_remaining_lines();
  end_run();
  phone_user_list_cache_clear();
  phone_user_config_files_clear();
  return 0;
}

namespace {

// Keeps the copy and runs the pass over every source. Within the host's reload the pass is left
// to the module's reload that follows the last hook, so that one host reload runs it once.
int hook_run(host_file file, cvn_config *cfg) {
  phone_scoped_lock settings(&module_cfg_lock);
  phone_scoped_lock guard(&users_cfg_lock);
  replace_kept(kept_copy(file), cfg);
  if (!cvn_config_hook_in_host_reload()) process_phone_config();
  return 0;
}

}  // namespace

int sip_config_hook_cb(cvn_config *cfg) { return hook_run(host_file::sip, cfg); }
int users_sip_config_hook_cb(cvn_config *cfg) { return hook_run(host_file::sip_users, cfg); }
int voicemail_config_hook_cb(cvn_config *cfg) { return hook_run(host_file::voicemail, cfg); }
int users_voicemail_config_hook_cb(cvn_config *cfg) { return hook_run(host_file::voicemail_users, cfg); }
