// The voicemail store's CLI commands: listing a mailbox, and recording a message into it (how an
// administrator, the demo and the tests fill a mailbox).
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli_internal.h"
#include "corvane/cli.h"
#include "corvane/voicemail.h"
#include "voicemail_internal.h"

namespace corvane {
namespace {

// Implements two console commands on the voicemail store, one that prints a mailbox and one that
// records a message into it. Each handler first lets init_or_run deal with calls that are not a
// run, then checks the word count, splits the address and reports a refused argument on the
// caller's descriptor. The deposit checks mailbox, folder and length in that order before it
// touches the store, so the first wrong argument is the one named.
constexpr const char *SHOW_LINE = "%-8s %5u  %-19s %6s  %s\n";
constexpr const char *NO_SUCH_MAILBOX = "No such mailbox '%s'.\n";
constexpr const char *NO_SUCH_FOLDER = "No such folder '%s'.\n";
constexpr const char *BAD_SECONDS = "Invalid length '%s': a whole number of seconds from 0 to %d.\n";
constexpr const char *DEPOSITED = "Recorded message %u in %s of %s@%s.\n";
constexpr const char *DEPOSIT_FAILED = "Unable to record the message.\n";
constexpr int MAX_SECONDS = 3600;

char *handle_vm_show_mailbox(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "voicemail show mailbox",
                   "Usage: voicemail show mailbox <mailbox>@<context>\n"
                   "       Lists the messages of a mailbox: folder, number, date, length in seconds, caller id.\n"))
    return nullptr;
  // Three command words and the address make four.
  if (a->argc != 4) return CLI_SHOWUSAGE;
  std::string mailbox, context;
  vm_split_address(a->argv[3], &mailbox, &context);
  cvn_vm_mailbox_snapshot *snap = cvn_vm_mailbox_snapshot_create(mailbox.c_str(), context.c_str(), nullptr, 0, 0, 1);
  if (!snap) {
    cvn_cli(a->fd, NO_SUCH_MAILBOX, a->argv[3]);
    return CLI_FAILURE;
  }
  // Messages come out folder by folder in index order; an empty folder has a null list and prints
  // nothing.
  for (int f = 0; f < CVN_VM_FOLDER_COUNT; ++f)
    for (const cvn_vm_msg_snapshot *m = snap->folders[f]; m; m = m->next)
      cvn_cli(a->fd, SHOW_LINE, m->folder_name, m->msg_number, m->origdate, m->duration, m->callerid);
  // The rows above point into the snapshot, so it is released only after the last one is printed.
  cvn_vm_mailbox_snapshot_destroy(snap);
  return CLI_SUCCESS;
}

// The text of the line after its first `words` words, as typed (quotes kept), without leading
// blanks: a caller id keeps its quoted name.
std::string rest_of_line(const char *line, int words) {
  const char *p = line ? line : "";
  for (int w = 0; w < words; ++w) {
    while (*p == ' ' || *p == '\t') ++p;
    // Blanks inside quotes do not end a word, and each quote character flips the state. With words
    // = 1, the line 'a "b c" <200>' leaves '"b c" <200>'.
    bool quoted = false;
    while (*p && (quoted || (*p != ' ' && *p != '\t'))) quoted ^= *p++ == '"';
  }
  while (*p == ' ' || *p == '\t') ++p;
  std::string rest = p;
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r' || rest.back() == '\n'))
    rest.pop_back();
  return rest;
}

bool read_seconds(const char *text, int *seconds) {
  // The six-digit limit keeps atoi within int, as 999999 is the largest value it can see; the
  // range check then refuses anything above 3600.
  if (!text || !*text || strspn(text, "0123456789") != strlen(text) || strlen(text) > 6) return false;
  *seconds = atoi(text);
  return *seconds <= MAX_SECONDS;
}

char *handle_vm_deposit(cvn_cli_entry *e, int cmd, cvn_cli_args *a) {
  if (!init_or_run(e, cmd, "voicemail deposit",
                   "Usage: voicemail deposit <mailbox>@<context> <folder> <seconds> <caller id ...>\n"
                   "       Records a message dated now, with a silent sound of that length, into a folder.\n"))
    return nullptr;
  // Five fixed words, then at least one word of caller id.
  if (a->argc < 6) return CLI_SHOWUSAGE;
  std::string mailbox, context;
  vm_split_address(a->argv[2], &mailbox, &context);
  if (!vm_mailbox_exists(mailbox, context)) {
    cvn_cli(a->fd, NO_SUCH_MAILBOX, a->argv[2]);
    return CLI_FAILURE;
  }
  int folder = vm_folder_index(a->argv[3]);
  if (folder < 0) {
    cvn_cli(a->fd, NO_SUCH_FOLDER, a->argv[3]);
    return CLI_FAILURE;
  }
  int seconds = 0;
  if (!read_seconds(a->argv[4], &seconds)) {
    cvn_cli(a->fd, BAD_SECONDS, a->argv[4], MAX_SECONDS);
    return CLI_FAILURE;
  }
  unsigned number = 0;
  // The caller id is taken from the raw line because argv has it split into words. The 5 skips
  // exactly argv[0] to argv[4], so it must change if the command gains an argument.
  if (vm_deposit(mailbox, context, folder, seconds, rest_of_line(a->line, 5), &number) != 0) {
    cvn_cli(a->fd, "%s", DEPOSIT_FAILED);
    return CLI_FAILURE;
  }
  // Prints the store's own folder name, since the typed one may differ in case.
  cvn_cli(a->fd, DEPOSITED, number, cvn_vm_index_to_foldername(folder), mailbox.c_str(), context.c_str());
  return CLI_SUCCESS;
}

cvn_cli_entry vm_cli[] = {
    CVN_CLI_DEFINE(handle_vm_show_mailbox, "List the messages of a mailbox"),
    CVN_CLI_DEFINE(handle_vm_deposit, "Record a message into a mailbox"),
};
// Derived from the table, so a new row is registered and unregistered without further changes.
constexpr int VM_CLI_COUNT = sizeof vm_cli / sizeof vm_cli[0];

}  // namespace

int vm_cli_register(void) { return cvn_cli_register_multiple(vm_cli, VM_CLI_COUNT); }
void vm_cli_unregister(void) { cvn_cli_unregister_multiple(vm_cli, VM_CLI_COUNT); }

}  // namespace corvane
