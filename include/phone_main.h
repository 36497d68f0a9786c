// The request service thread.
#pragma once

// Thread body: waits for the host's boot, then serves one request at a time until asked to stop.
void *phone_main(void *data);
// Asks a running phone_main to stop: it stops at once when idle, after its request when busy.
void phone_main_request_stop(void);
// Clears the stop request before a new thread is started.
void phone_main_reset_stop(void);
