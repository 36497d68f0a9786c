// The request service thread.
#pragma once

struct phone_msg_incoming;

// Thread body: waits for the host's boot, then serves one request at a time until asked to stop.
void *phone_main(void *data);
// Asks a running phone_main to stop: it stops at once when idle, after its request when busy.
void phone_main_request_stop(void);
// Clears the stop request before a new thread is started.
void phone_main_reset_stop(void);

// Handles one complete message as the thread does: a request is dispatched by its type and
// answered; a phone's response is logged; anything else is dropped.
void phone_main_dispatch(phone_msg_incoming *msg);

// The longest wait of the thread for the next part, in milliseconds.
inline constexpr int PHONE_MAIN_READ_WAIT_MS = 10000;
