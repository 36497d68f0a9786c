// The CLI handlers of the administrator's commands on phones and lines that both the file
// registering the entries and the file showing a single phone or line need.
#pragma once

#include "corvane/cli.h"
#include "phone_users_admin.h"

// The words typed by a command that names one phone or line: the three command words and the name.
inline constexpr int PHONE_CLI_NAMED_ARGC = 4;
// The word position (counted from 0) at which names are completed.
inline constexpr int PHONE_CLI_NAME_POS = 3;

char *handle_cli_show_phone(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a);
char *handle_cli_show_line(struct cvn_cli_entry *e, int cmd, struct cvn_cli_args *a);
