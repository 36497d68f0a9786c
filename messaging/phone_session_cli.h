// The CLI list of phone sessions, "moravi_phones show sessions".
#pragma once

// Register / unregister the entry. 0 or -1.
int phone_session_cli_register(void);
int phone_session_cli_unregister(void);
