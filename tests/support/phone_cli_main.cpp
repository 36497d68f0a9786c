// phone-cli: one phone request from a terminal, printing what comes back.
//
//   phone-cli --server 127.0.0.1:5060 --cert phone.pem --key phone.key [--mac 00AABBCCDDEE]
//             [--state phone.state] [--timeout MS] [--bind-port N] [--user-agent TEXT] COMMAND
//
// The session (its id and the common password in the RSA-wrapped form the server sent, which
// only the phone's key opens) and a configuration token (encrypted under the common password)
// are kept in the --state file, so successive invocations reuse them. Secrets are never printed:
// secret headers show only their length. A PIN given as "-" is read from standard input.
#include <jansson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cert_factory.h"
#include "doc_parsers.h"
#include "phone_cipher.h"
#include "phone_client.h"

namespace {

using namespace phone_support;

constexpr const char *kUsage =
    "usage: phone-cli --server HOST:PORT --cert FILE --key FILE [--mac MAC] [--state FILE]\n"
    "                 [--timeout MS] [--bind-port N] [--user-agent TEXT] COMMAND [OPTIONS]\n"
    "commands:\n"
    "  handshake                                  open a session (kept in --state)\n"
    "  ping\n"
    "  token --user NAME [--pin PIN] [--configpass PIN]\n"
    "  config [--token TOKEN]                     the token of the last token command by default\n"
    "  verify [--token TOKEN]\n"
    "  file NAME\n"
    "  userlist [--configpass PIN]\n"
    "  api [--user NAME [--pin PIN]] (DOCUMENT | --file FILE)\n"
    "                                             a phone API request (XML or JSON), with the\n"
    "                                             credentials line of the user when given\n"
    "  listen [--seconds N]                       print what the server sends, as it comes\n"
    "  play --user NAME [--pin PIN] --account LINE --message ID [--keys KEYS] [--seconds N]\n"
    "                                             ask for a voicemail message to be played to\n"
    "                                             the phone, press each key a second apart (SIP\n"
    "                                             INFO), and print the notices that come back\n"
    "a PIN given as - is read from standard input\n"
    "exit status: 0 on success, 1 when the answer is an error (an API error document, a refused\n"
    "play), 2 when no answer came or the command line is wrong\n";

// Marks a mistake in how the program was called. main catches it ahead of std::exception and adds
// the usage text, while other errors print only their message.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Result of parse_args. Global options have fields of their own; an option parse_args does not
// recognise goes into `named`, and `run` looks up there what its command needs.
struct options {
  std::string server_host;
  uint16_t server_port = 0;
  std::string cert_file, key_file, state_file;
  std::string mac = "00AABBCCDDEE";
  std::string user_agent;
  int timeout_ms = 5000;
  uint16_t bind_port = 0;
  std::string command;
  std::vector<std::string> args;  // positional arguments of the command
  // Keyed without the leading dashes, so "--user bob" becomes named["user"] = "bob". A repeated
  // option keeps its last value.
  std::map<std::string, std::string> named;
};

// Reads in binary mode so that the bytes arrive unchanged. An unreadable path throws a plain
// runtime_error, which main reports without the usage text.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int to_int(const std::string &s, const char *what) {
  try {
    size_t used = 0;
    int v = std::stoi(s, &used);
    // Accepts the number only when stoi consumed the whole text: "12ab" gives v = 12 with used = 2
    // against a size of 4, and falls through to the usage_error. Empty and out-of-range texts make
    // stoi throw and end at the same error.
    if (used == s.size()) return v;
  } catch (const std::exception &) {
  }
  throw usage_error(std::string("bad ") + what + ": " + s);
}

uint16_t to_port(const std::string &s) {
  int v = to_int(s, "port");
  // The range is checked before the narrowing cast, which would otherwise turn 65536 into 0. Port
  // 0 passes; as a bind port it lets the system choose one.
  if (v < 0 || v > 65535) throw usage_error("bad port: " + s);
  return static_cast<uint16_t>(v);
}

options parse_args(int argc, char **argv) {
  options o;
  std::vector<std::string> a(argv + 1, argv + argc);
  // Takes `i` by reference and advances it, so the loop below does not see the value as an
  // argument of its own. The value is taken as it stands, even when it starts with a dash, which
  // is what lets "--pin -" through.
  auto value = [&](size_t &i) {
    if (i + 1 >= a.size()) throw usage_error(a[i] + " needs a value");
    return a[++i];
  };
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string &x = a[i];
    if (x == "--server") {
      std::string v = value(i);
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) throw usage_error("--server wants HOST:PORT");
      o.server_host = v.substr(0, colon);
      o.server_port = to_port(v.substr(colon + 1));
    } else if (x == "--cert") {
      o.cert_file = value(i);
    } else if (x == "--key") {
      o.key_file = value(i);
    } else if (x == "--mac") {
      o.mac = value(i);
    } else if (x == "--state") {
      o.state_file = value(i);
    } else if (x == "--timeout") {
      o.timeout_ms = to_int(value(i), "timeout");
    } else if (x == "--bind-port") {
      o.bind_port = to_port(value(i));
    } else if (x == "--user-agent") {
      o.user_agent = value(i);
    } else if (x.starts_with("--")) {
      // Any other option is accepted here as long as a value follows it, so an option without a
      // value cannot be added through this branch.
      o.named[x.substr(2)] = value(i);
    } else if (o.command.empty()) {
      // The first bare word is the command and later ones are its positional arguments, so options
      // may stand before or after the command.
      o.command = x;
    } else {
      o.args.push_back(x);
    }
  }
  // These checks wait until the whole line is read because the options may come in any order. A
  // text such as ":5060" has a colon but an empty host, and is refused here.
  if (o.command.empty()) throw usage_error("no command");
  if (o.server_host.empty()) throw usage_error("--server is required");
  if (o.cert_file.empty() || o.key_file.empty()) throw usage_error("--cert and --key are required");
  return o;
}

// The state file: "name=value" lines, written with mode 0600.
using state_map = std::map<std::string, std::string>;

// An empty path or a file that does not open yields an empty map, so a first run needs no existing
// state file.
state_map load_state(const std::string &path) {
  state_map s;
  if (path.empty()) return s;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' keeps base64 padding in the value: "token=ab==" gives the name
    // "token" and the value "ab==".
    size_t eq = line.find('=');
    if (eq != std::string::npos) s[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return s;
}

// Writes the whole map anew, so entries to be kept must already be in `s`. Without a --state path
// nothing is kept. Since load_state reads line by line, a value must not contain a newline.
void save_state(const std::string &path, const state_map &s) {
  if (path.empty()) return;
  std::string text;
  for (const auto &[k, v] : s) text += k + "=" + v + "\n";
  write_private_file(path, text);
}

// A secret given as "-" comes from standard input.
std::string secret_arg(const std::string &v) {
  if (v != "-") return v;
  std::string line;
  std::getline(std::cin, line);
  return line;
}

// None means the option was absent, which is different from an option given with an empty value. A
// "-" consumes one line of standard input per call, so look each secret up only once.
std::optional<std::string> named_secret(const options &o, const std::string &name) {
  auto it = o.named.find(name);
  if (it == o.named.end()) return std::nullopt;
  return secret_arg(it->second);
}

// print_message hides exactly the headers named here; a new header that carries a secret has to be
// added, or its value would be printed.
bool is_secret_header(std::string_view name) {
  return sip_header_name_equal(name, hdr::password) || sip_header_name_equal(name, hdr::config_password) ||
         sip_header_name_equal(name, hdr::config_token);
}

void print_message(const phone_message &m) {
  // The heading is the first non-empty one of response type, request type and event name, so
  // replies, requests and events from the server can share this function.
  std::string kind = m.response_type();
  if (kind.empty()) kind = m.header(hdr::request_type);
  if (kind.empty()) kind = m.header(hdr::event_name);
  std::cout << (kind.empty() ? "(untyped message)" : kind) << "  parts=" << m.parts.size()
            << " encrypted=" << (m.encrypted ? "yes" : "no") << "\n";
  // Headers are shown from the first part only, which must exist; the body printed below is that
  // of the whole message.
  for (const auto &[name, value] : m.parts.front().headers) {
    if (!name.starts_with("X-")) continue;
    if (is_secret_header(name)) {
      // The size is that of the header text as received, so for an encrypted value it counts
      // base64 characters and not those of the secret.
      std::cout << name << ": (secret, " << value.size() << " characters, not shown)\n";
    } else {
      std::cout << name << ": " << value << "\n";
    }
  }
  if (m.error_id() != 0) std::cout << "status: " << m.error_id() << "\n";
  if (m.encrypted && !m.body_ok) std::cout << "(the body did not decrypt)\n";
  std::cout << "\n" << m.body << (m.body.empty() || m.body.back() == '\n' ? "" : "\n");
}

// Keeps a configuration token in the state, encrypted under the session's common password.
void store_token(state_map &s, const phone_client &phone, const std::string &token) {
  // Each stored token gets a fresh salt. It is saved beside the ciphertext because the key is
  // derived from both password and salt, and stored_token could not decrypt without it.
  msg_salt salt = random_salt();
  s["token_salt"] = salt_text(salt);
  s["token"] = encrypt_one_shot(phone.common_password(), salt, token);
}

// Works only once the client holds the session under which the token was stored. A missing entry,
// a malformed salt or a failed decryption all give none, which callers treat as having no token.
std::optional<std::string> stored_token(const state_map &s, const phone_client &phone) {
  auto salt_it = s.find("token_salt");
  auto tok_it = s.find("token");
  if (salt_it == s.end() || tok_it == s.end()) return std::nullopt;
  auto salt = parse_salt(salt_it->second);
  if (!salt) return std::nullopt;
  return decrypt_one_shot(phone.common_password(), *salt, tok_it->second);
}

// Whether a phone API answer is one of the API's error documents: a response that holds errors.
// The document follows the answer's HTTP status line and headers, when it has them.
bool api_error_document(std::string_view body) {
  if (body.starts_with("HTTP/")) {
    size_t end = body.find("\r\n\r\n");
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 4);
  }
  if (auto json = doc_parsers::parse_json(std::string(body))) {
    json_t *response = json_object_get(json.get(), "response");
    return response && json_object_get(response, "errors");
  }
  if (auto xml = doc_parsers::parse_xml(std::string(body))) {
    xmlNode *root = xmlDocGetRootElement(xml.get());
    for (xmlNode *n = root ? root->children : nullptr; n; n = n->next)
      if (n->type == XML_ELEMENT_NODE && !xmlStrcmp(n->name, BAD_CAST "errors")) return true;
  }
  return false;
}

// Prints the reply; the exit status: 0 when it answers success, 1 when it carries an error (of
// the protocol, or for an API request an error document), 2 when none came.
int finish(const std::optional<phone_message> &reply, bool api) {
  if (!reply) {
    std::cerr << "phone-cli: no reply within the timeout\n";
    return 2;
  }
  print_message(*reply);
  return reply->error_id() == 0 && !(api && api_error_document(reply->body)) ? 0 : 1;
}

// One key pressed on the phone, as a SIP INFO request to the server. Its branch, tag and Call-ID
// are fresh for every request of every run, so that no press is taken for a retransmission of an
// earlier one.
std::string key_info(phone_client &phone, char key) {
  sip_message m;
  m.method = "INFO";
  m.request_uri = phone.server_uri();
  m.headers = {{"Via", "SIP/2.0/UDP 127.0.0.1:" + std::to_string(phone.local_port()) +
                           ";branch=" + phone.fresh_token("z9hG4bKkey")},
               {"From", "<" + phone.contact_uri() + ">;tag=" + phone.fresh_token("key")},
               {"To", "<" + phone.server_uri() + ">"},
               {"Call-ID", phone.fresh_token("key-") + "@127.0.0.1"},
               {"CSeq", "1 INFO"},
               {"Max-Forwards", "70"},
               {"Content-Type", "application/dtmf-relay"}};
  m.body = std::string("Signal=") + key + "\r\nDuration=160\r\n";
  return sip_write(m);
}

// The play command after its request was answered: keys a second apart, then the notices.
void play_keys(phone_client &phone, const std::string &keys, int seconds) {
  for (char key : keys) {
    phone.pump_for(std::chrono::seconds(1));
    phone.send_raw(key_info(phone, key));
    std::cout << "pressed " << key << "\n";
  }
  phone.pump_for(std::chrono::seconds(seconds));
  for (const sip_message &m : phone.received())
    if (m.is_request && m.method == "INFO")
      std::cout << "INFO " << m.header_or_empty("X-Event-Name") << ": " << m.body << "\n";
}

int run(const options &o) {
  phone_identity id{read_file(o.cert_file), read_file(o.key_file), o.mac};
  if (!o.user_agent.empty()) id.user_agent = o.user_agent;
  phone_client phone(o.server_host, o.server_port, std::move(id), o.bind_port);
  std::chrono::milliseconds timeout(o.timeout_ms);
  state_map state = load_state(o.state_file);

  if (o.command == "handshake") {
    handshake_result hs = phone.handshake(timeout);
    if (hs.reply) print_message(*hs.reply);
    if (!hs.ok) {
      std::cerr << "phone-cli: handshake failed: " << hs.error << "\n";
      return hs.reply ? 1 : 2;
    }
    state.clear();
    state["session"] = phone.session_id();
    state["wrapped_password"] = phone.wrapped_common_password();
    save_state(o.state_file, state);
    std::cout << "session: " << phone.session_id() << "\n";
    return 0;
  }

  if (o.command == "listen") {
    auto it = o.named.find("seconds");
    int seconds = it == o.named.end() ? 10 : to_int(it->second, "seconds");
    if (state.contains("session")) phone.set_session_wrapped(state["session"], state["wrapped_password"]);
    std::cout << "listening on " << phone.contact_uri() << std::endl;
    // Each message is printed as it completes, so a listener in another terminal shows it at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto m = phone.wait_message([](const phone_message &) { return true; }, left);
      if (!m) break;
      print_message(*m);
      std::cout.flush();
    }
    return 0;
  }

  if (!state.contains("session") || !phone.set_session_wrapped(state["session"], state["wrapped_password"])) {
    std::cerr << "phone-cli: no usable session in the state file; run handshake with --state first\n";
    return 2;
  }

  phone_request req;
  if (o.command == "ping") {
    req = make_ping();
  } else if (o.command == "token") {
    auto user = o.named.find("user");
    if (user == o.named.end()) throw usage_error("token needs --user NAME");
    req = make_token_request(user->second, named_secret(o, "pin"), named_secret(o, "configpass"));
  } else if (o.command == "config" || o.command == "verify") {
    auto token = named_secret(o, "token");
    if (!token) token = stored_token(state, phone);
    if (o.command == "config") {
      if (!token) throw usage_error("config needs --token or a token kept by an earlier token command");
      req = make_config_request(*token);
    } else {
      req = make_verify_request(token);
    }
  } else if (o.command == "file") {
    if (o.args.size() != 1) throw usage_error("file needs one NAME");
    req = make_file_request(o.args[0]);
  } else if (o.command == "userlist") {
    req = make_userlist_request(named_secret(o, "configpass"));
  } else if (o.command == "api") {
    auto file = o.named.find("file");
    if (o.args.size() != (file == o.named.end() ? 1u : 0u)) throw usage_error("api needs one DOCUMENT or --file FILE");
    const std::string document = file == o.named.end() ? o.args[0] : read_file(file->second);
    auto user = o.named.find("user");
    req = user == o.named.end() ? make_api_request(document)
                                : make_api_call(user->second, named_secret(o, "pin"), document);
  } else if (o.command == "play") {
    auto user = o.named.find("user");
    auto account = o.named.find("account");
    auto message = o.named.find("message");
    if (user == o.named.end() || account == o.named.end() || message == o.named.end())
      throw usage_error("play needs --user NAME, --account LINE and --message ID");
    json_t *doc = json_pack("{s:{s:s,s:{s:s,s:s}}}", "request", "method", "kestrelux.users.voicemail.play",
                            "parameters", "account_id", account->second.c_str(), "message_id", message->second.c_str());
    char *text = doc ? json_dumps(doc, JSON_COMPACT) : nullptr;
    json_decref(doc);
    if (!text) throw usage_error("play: the account or message id cannot be written in JSON");
    const std::string document = text;
    free(text);
    req = make_api_call(user->second, named_secret(o, "pin"), document);
  } else {
    throw usage_error("unknown command " + o.command);
  }

  auto reply = phone.request(req, timeout);
  const bool api = o.command == "api" || o.command == "play";
  if (o.command == "play" && reply && reply->error_id() == 0 && !api_error_document(reply->body)) {
    print_message(*reply);
    auto keys = o.named.find("keys");
    auto seconds = o.named.find("seconds");
    play_keys(phone, keys == o.named.end() ? "" : keys->second,
              seconds == o.named.end() ? 3 : to_int(seconds->second, "seconds"));
    return 0;
  }
  if (reply && o.command == "token" && reply->error_id() == 0) {
    if (auto token = phone.secret_header(*reply, hdr::config_token)) {
      store_token(state, phone, *token);
      save_state(o.state_file, state);
      std::cout << (o.state_file.empty() ? "(configuration token received; use --state to keep it)\n"
                                         : "(configuration token kept in the state file)\n");
    }
  }
  return finish(reply, api);
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      std::cout << kUsage;
      return 0;
    }
  }
  try {
    return run(parse_args(argc, argv));
  } catch (const usage_error &e) {
    std::cerr << "phone-cli: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "phone-cli: " << e.what() << "\n";
    return 2;
  }
}
