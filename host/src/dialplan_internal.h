// Host-private: reading the dialplan (the executor, the CLI and the test API).
#pragma once

#include <string>
#include <vector>

namespace corvane {

// A copy of one priority of the dialplan.
struct priority_copy {
  std::string context;
  std::string exten;
  int priority;  // -1 for a hint
  std::string label;
  std::string app;
  std::string data;
  std::string registrar;
};

// A copy of one priority; false when the context, extension or priority is missing.
bool dialplan_find(const std::string &context, const std::string &exten, int priority, priority_copy *out);

struct dialplan_context_copy {
  std::string name;
  std::string registrar;
  std::vector<priority_copy> priorities;  // by extension, then priority
};
// Copies of every context (name "") or of the one of that name, sorted by name.
std::vector<dialplan_context_copy> dialplan_copy(const std::string &name);

// Registered application names, sorted.
std::vector<std::string> application_names(void);

}  // namespace corvane
