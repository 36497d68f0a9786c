// Provisioning while other threads change the picture: the request service thread answers the
// token and configuration requests of several devices (which take phones over from each other, so
// it sends notices of its own) while one thread reloads the module's settings, phones and routing,
// another fires the host's configuration hooks, and another reconfigures every phone. The send
// path is used by four threads at once; every reply must belong to its request and every notice
// must be whole, under the session's own cipher, with nothing left hanging.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_testing_users.h"
#include "phone_cipher.h"
#include "phone_crypto.h"
#include "phone_main.h"
#include "phone_message.h"
#include "phone_protocol.h"
#include "phone_ref.h"
#include "phone_users.h"
#include "provisioning_fixture.h"
#include "scoped_lock.h"

namespace provisioning_test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
namespace hdr = phone_support::hdr;

constexpr const char *kContext = "tova_message_context";
constexpr const char *kOutgoingExten = "moravi_phone_module";
constexpr const char *kEvent = "moravi.config.update";
constexpr const char *kNoticeText = "Command: <config></config>";
constexpr int kPhones = 4;
constexpr int kDevices = 3;
constexpr int kRounds = 12;
// Generous: the whole run takes well under a second without a sanitizer.
constexpr auto kReplyDeadline = 30s;
constexpr auto kRunDeadline = 240s;

// The module's file in two versions that differ in every phone's lines, so each reload
// reconfigures every phone that has a location.
std::string phones_conf(bool extra_lines) {
  std::string s = std::string("[general]\nmessage_context=") + kContext + "\n";
  for (int i = 0; i < kPhones; ++i) {
    s += "[p" + std::to_string(i) + "]\ntype=phone\nline=" + std::to_string(6000 + i) + "\n";
    if (extra_lines) s += "line=" + std::to_string(6100 + i) + "\n";
  }
  return s;
}

// A device that opened a session: its MAC address, its session with a common password of its
// own, and the address it sends from.
struct device {
  std::string mac;
  std::string session;
  std::string password;
  int port;
  std::string source() const { return "127.0.0.1:" + std::to_string(port); }
  std::string location() const { return "sip:" + source(); }
};

// Lets the background threads go round once per request a device finished, so that they
// overlap the whole run without flooding it.
class pacer {
 public:
  void tick() {
    {
      std::lock_guard<std::mutex> g(lock_);
      ++progress_;
    }
    cond_.notify_all();
  }
  void finish() {
    {
      std::lock_guard<std::mutex> g(lock_);
      finished_ = true;
    }
    cond_.notify_all();
  }
  // Waits until progress passes `seen`; false once the run is over.
  bool wait_past(long &seen) {
    std::unique_lock<std::mutex> g(lock_);
    cond_.wait(g, [&] { return finished_ || progress_ != seen; });
    seen = progress_;
    return !finished_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  long progress_ = 0;      // guarded by lock_
  bool finished_ = false;  // guarded by lock_
};

// Ends the process when the run outlives its deadline: a deadlocked thread cannot be joined.
class watchdog {
 public:
  explicit watchdog(clock_type::duration limit)
      : thread_([this, limit] {
          std::unique_lock<std::mutex> g(lock_);
          if (!done_cond_.wait_until(g, clock_type::now() + limit, [this] { return done_; })) {
            fprintf(stderr, "provisioning run did not finish before its deadline: deadlock\n");
            std::abort();
          }
        }) {}
  ~watchdog() {
    {
      std::lock_guard<std::mutex> g(lock_);
      done_ = true;
    }
    done_cond_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable done_cond_;
  bool done_ = false;
  std::thread thread_;
};

class ProvisioningConcurrency : public Provisioning {
 protected:
  void SetUp() override {
    Provisioning::SetUp();
    host.write_config("sip.conf", "[general]\ncontext=default\n[6000]\nsecret=x\n");
    load_phones(phones_conf(false));
    for (int d = 0; d < kDevices; ++d) {
      char mac[16];
      snprintf(mac, sizeof mac, "02AABBCCDD%02X", d);
      device dev{mac, make_session(0, mac), std::string(40, static_cast<char>('a' + d)), 6100 + d};
      ASSERT_FALSE(dev.session.empty());
      phone_session_ref s(session_find(dev.session.c_str(), nullptr, nullptr));
      ASSERT_TRUE(s);
      {
        phone_object_lock lock(s.get());
        phone_crypto_set_key_material(&s->crypto, reinterpret_cast<const unsigned char *>(dev.password.data()),
                                      static_cast<int>(dev.password.size()));
      }
      devices.push_back(std::move(dev));
    }
    cvtest::set_fully_booted(true);
    phone_main_reset_stop();
    service = std::thread([] { phone_main(nullptr); });
  }
  void TearDown() override {
    if (service.joinable()) {
      phone_main_request_stop();
      service.join();
    }
    cvtest::set_fully_booted(false);
    Provisioning::TearDown();
  }

  // Sends one encrypted request of one part from the device, as the SIP transport delivers it.
  static void inject(const device &dev, const std::string &type, const std::string &id,
                     const std::vector<std::pair<std::string, std::string>> &plain,
                     const std::vector<std::pair<std::string, std::string>> &secrets) {
    const phone_support::msg_salt salt = phone_support::random_salt();
    cvtest::incoming_msg m;
    m.context = kContext;
    m.source = dev.source();
    m.headers = {{std::string(hdr::request_type), type},
                 {std::string(hdr::id), id},
                 {std::string(hdr::session), dev.session},
                 {std::string(hdr::mac), dev.mac},
                 {"Contact", "<sip:" + dev.mac + "@" + dev.source() + ">"},
                 {"User-Agent", "Moravi M500 1.0.0"},
                 {std::string(hdr::salt), phone_support::salt_text(salt)}};
    for (const auto &h : plain) m.headers.push_back(h);
    for (const auto &[name, value] : secrets) {
      m.headers.push_back({name, phone_support::encrypt_one_shot(dev.password, salt, value)});
    }
    EXPECT_EQ(cvtest::inject_incoming_msg(m), 0);
  }

  // The reply carrying `id`, gathered from its parts and decrypted; none at the deadline.
  static std::optional<phone_support::phone_message> reply_for(const device &dev, const std::string &id) {
    const auto deadline = clock_type::now() + kReplyDeadline;
    while (clock_type::now() < deadline) {
      phone_support::message_assembler assembler;
      for (const auto &r : cvtest::queued_msgs()) {
        if (r.exten != kOutgoingExten || r.var(std::string(hdr::id)) != id) continue;
        phone_support::sip_message part;
        part.method = "MESSAGE";
        for (const auto &v : r.vars) part.headers.push_back({v.name, v.value});
        part.body = r.body;
        if (auto done = assembler.add(part)) {
          if (done->encrypted) {
            EXPECT_TRUE(phone_support::decrypt_message(*done, dev.password)) << id;
          }
          return done;
        }
      }
      std::this_thread::sleep_for(2ms);  // polling interval, not a wait for the event
    }
    return std::nullopt;
  }

  // One round of a device: a token for the phone answering to `line`, then that phone's
  // configuration with the token. Another device may take the phone over in between, so the
  // configuration is either the phone's document or the invalid-token answer.
  static void provision(const device &dev, int round, int phone) {
    const std::string line = std::to_string(6000 + phone);
    const std::string tid = dev.mac + "-t" + std::to_string(round);
    inject(dev, PHONE_REQ_TOKEN, tid, {{std::string(hdr::username), line}}, {});
    auto token_reply = reply_for(dev, tid);
    ASSERT_TRUE(token_reply) << tid;
    EXPECT_EQ(token_reply->response_type(), PHONE_RESP_TOKEN);
    EXPECT_EQ(token_reply->session(), dev.session);
    ASSERT_EQ(token_reply->error_id(), 0) << token_reply->body;
    ASSERT_TRUE(token_reply->encrypted && token_reply->body_ok);
    auto salt = phone_support::parse_salt(token_reply->header(hdr::salt));
    ASSERT_TRUE(salt);
    auto token = phone_support::decrypt_one_shot(dev.password, *salt, token_reply->header(hdr::config_token));
    ASSERT_TRUE(token);
    ASSERT_EQ(token->rfind("p" + std::to_string(phone) + "-" + dev.mac + "-", 0), 0u) << *token;

    const std::string cid = dev.mac + "-c" + std::to_string(round);
    inject(dev, PHONE_REQ_CONFIG, cid, {}, {{std::string(hdr::config_token), *token}});
    auto config = reply_for(dev, cid);
    ASSERT_TRUE(config) << cid;
    EXPECT_EQ(config->response_type(), PHONE_RESP_CONFIG);
    EXPECT_EQ(config->session(), dev.session);
    if (config->error_id() == 0) {
      EXPECT_TRUE(config->encrypted && config->body_ok);
      EXPECT_EQ(config->body.rfind("<config>\n", 0), 0u) << config->body;
      EXPECT_NE(config->body.find(line), std::string::npos);
    } else {
      EXPECT_EQ(config->error_id(), -192);
      EXPECT_FALSE(config->encrypted);
      EXPECT_EQ(config->body, "User Config token presented is invalid");
    }
  }

  std::vector<device> devices;
  std::thread service;
};

TEST_F(ProvisioningConcurrency, RequestsReloadsAndReconfigurationsTogether) {
  pacer pace;
  std::atomic<int> devices_left{kDevices};
  std::atomic<int> reloads{0}, hook_runs{0}, reconfigured{0};
  {
    watchdog guard(kRunDeadline);
    std::vector<std::thread> threads;
    for (int d = 0; d < kDevices; ++d) {
      threads.emplace_back([this, d, &devices_left, &pace] {
        // Each round moves the device on to the next phone, taking it from the device before.
        for (int round = 0; round < kRounds && !::testing::Test::HasFatalFailure(); ++round) {
          provision(devices[d], round, (d + round) % kPhones);
          pace.tick();
        }
        if (--devices_left == 0) pace.finish();
      });
    }
    // The module's reload: settings, phones and lines (each run reconfigures every phone with a
    // location), routing context.
    threads.emplace_back([this, &pace, &reloads] {
      bool extra = true;
      for (long seen = 0; pace.wait_past(seen); extra = !extra) {
        host.write_config(PHONE_CONFIG_FILE, phones_conf(extra));
        load_config();
        phone_user_load_config(PHONE_CONFIG_FILE);
        phone_msg_reload(PHONE_CONFIG_FILE);
        reloads++;
      }
    });
    // The host's SIP driver rereading its files: runs over the same module file.
    threads.emplace_back([&pace, &hook_runs] {
      for (long seen = 0; pace.wait_past(seen);) {
        cvtest::config_module_reload("chan_corvsip");
        hook_runs++;
      }
    });
    // An administrator reconfiguring every phone.
    threads.emplace_back([&pace, &reconfigured] {
      for (long seen = 0; pace.wait_past(seen);) {
        for (int i = 0; i < kPhones; ++i) {
          phone_ref<phone_user> u(phone_user_find(("p" + std::to_string(i)).c_str()));
          if (u && phone_user_reconfigure(u.get()) == 0) reconfigured++;
        }
      }
    });
    for (auto &t : threads) t.join();
    ASSERT_TRUE(cvtest::wait_msg_idle(static_cast<int>(std::chrono::milliseconds(kReplyDeadline).count())));
  }
  EXPECT_GT(reloads.load(), 0);
  EXPECT_GT(hook_runs.load(), 0);
  EXPECT_GT(reconfigured.load(), 0);

  // Every notice: one part with the headers a notice carries, to a device's own address in that
  // device's session, whose body decrypts under that session's cipher.
  size_t notices = 0;
  // A salt is 16 upper-case hex digits.
  const auto salt_form = [](const std::string &t) {
    return t.size() == 16 && t.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  for (const auto &r : cvtest::queued_msgs()) {
    if (r.exten != kOutgoingExten || !r.has_var(std::string(hdr::event_name))) continue;
    ++notices;
    std::vector<std::string> names;
    for (const auto &v : r.vars) names.push_back(v.name);
    ASSERT_EQ(names, (std::vector<std::string>{std::string(hdr::response_uri), std::string(hdr::event_name),
                                               std::string(hdr::session), std::string(hdr::salt),
                                               std::string(hdr::sequence), std::string(hdr::finished)}));
    EXPECT_EQ(r.context, kContext);
    EXPECT_EQ(r.var(std::string(hdr::event_name)), kEvent);
    const device *to = nullptr;
    for (const auto &d : devices) {
      if (d.session == r.var(std::string(hdr::session))) to = &d;
    }
    ASSERT_NE(to, nullptr) << r.var(std::string(hdr::session));
    EXPECT_EQ(r.var(std::string(hdr::response_uri)), to->location());
    const std::string salt_text = r.var(std::string(hdr::salt));
    ASSERT_TRUE(salt_form(salt_text)) << salt_text;
    EXPECT_EQ(r.var(std::string(hdr::sequence)), "0");
    EXPECT_EQ(r.var(std::string(hdr::finished)), "1");
    auto cipher = phone_support::base64_decode(r.body);
    ASSERT_TRUE(cipher) << r.body;
    auto plain = phone_support::aes_decrypt(
        phone_support::derive_key_iv(to->password, *phone_support::parse_salt(salt_text)), *cipher);
    ASSERT_TRUE(plain) << "notice not decryptable";
    EXPECT_EQ(*plain, kNoticeText);
  }
  EXPECT_GT(notices, 0u);
}

}  // namespace
}  // namespace provisioning_test
