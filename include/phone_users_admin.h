// The administrator's commands on phones and lines: the "moravi_phones" CLI entries that show
// phones and lines and make phones reconfigure. phone_users_init registers them and
// phone_users_shutdown removes them.
#pragma once

// Registers the six CLI entries, in their table order. 0, or -1 when one could not be registered.
int phone_users_cli_register(void);
int phone_users_cli_unregister(void);

// The (n+1)-th phone (or line) name in container order that begins with `word`, ignoring case,
// as a malloc'ed copy for the host's completion; none when there are fewer, or when the copy
// cannot be made (the host logs the allocation failure).
char *complete_user_name(const char *word, int n);
char *complete_line_name(const char *word, int n);
