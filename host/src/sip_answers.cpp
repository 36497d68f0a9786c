#include "sip_answers.h"

namespace corvane {

void sip_answers::forget_oldest() {
  const entry &oldest = order_.front();
  by_key_.erase(std::string_view(oldest.key));
  bytes_ -= bytes_of(oldest);
  order_.pop_front();
}

const std::string *sip_answers::find(const std::string &key, int64_t now_us) {
  while (!order_.empty() && now_us - order_.front().at_us > KEPT_US) forget_oldest();
  auto it = by_key_.find(std::string_view(key));
  return it == by_key_.end() ? nullptr : &it->second->answer;
}

void sip_answers::remember(const std::string &key, const std::string &answer, int64_t now_us) {
  if (by_key_.count(std::string_view(key))) return;
  order_.push_back(entry{key, answer, now_us});
  const entry &added = order_.back();
  by_key_.emplace(std::string_view(added.key), &added);
  bytes_ += bytes_of(added);
  while (bytes_ > bytes_max_ && order_.size() > 1) forget_oldest();
}

}  // namespace corvane
