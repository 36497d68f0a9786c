// The module's door to the host's message layer: the message technology "moravi_phone", whose
// send callback queues each phone message for the request service thread, and the write path
// that hands finished messages to the host's dialplan.
#pragma once

struct cvn_msg;

// The name of the module's message technology.
inline constexpr const char *PHONE_MSG_TECH_NAME = "moravi_phone";

// Messages the receive queue holds at most: one the host hands over beyond it is refused back to
// the host at once, so a message that is taken waits behind a bounded number of others. Pings
// are served some tens of thousands a second, so a full queue is a few hundredths of a second of
// work for them.
inline constexpr int PHONE_RECEIVE_QUEUE_MAX = 1024;

// Creates the wake-up pipe and registers the message technology. 0, or -1 after undoing what was
// made.
int phone_network_handler2_init(void);
// Unregisters the technology, closes the pipe and releases every message still queued. Safe to
// call more than once and without init. Returns 0.
int phone_network_handler2_destroy(void);

// The next queued message, with the queue's reference passing to the caller (release it with
// cvn_msg_destroy), or nullptr when none arrived within `wait_ms` milliseconds, when the read was
// woken without a message, or when the technology is not running.
struct cvn_msg *phone_network_handler2_read_msg(int wait_ms);
// Hands a message whose context and extension are set, and the caller's reference to it, to the
// host's dialplan. Returns 0 whatever the host answered.
int phone_network_handler2_write_msg(struct cvn_msg *msg);
// Makes a read that waits return at once (without a message). Safe from any thread.
void phone_network_handler2_wakeup(void);

// Number of messages queued and not yet read; for diagnostics and tests.
int phone_network_handler2_queued(void);
