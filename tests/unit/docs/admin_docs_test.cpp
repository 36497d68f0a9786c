// The administrator's pages in docs/ against the code they describe: the phone and line option
// tables of docs/configuration.md list the keys of the module's option tables, in the order the
// module tests them, and docs/phone-api.md has a section for every method of the method table and
// names only parameters the methods read.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string read_source(const std::string &relative) {
  std::ifstream in(std::string(MORAVI_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in.good()) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first text of each row of a C++ table `NAME[] = { {"key", ...}, ... };`, in row order.
std::vector<std::string> code_table_keys(const std::string &file, const std::string &table) {
  const std::string text = read_source(file);
  const size_t start = text.find(table + "[] = {");
  EXPECT_NE(std::string::npos, start) << table << " in " << file;
  if (start == std::string::npos) return {};
  const size_t end = text.find("\n};", start);
  const std::string body = text.substr(start, end - start);
  std::vector<std::string> keys;
  const std::regex row(R"re(\{\s*"([^"]+)")re");
  for (std::sregex_iterator it(body.begin(), body.end(), row), last; it != last; ++it) keys.push_back((*it)[1]);
  return keys;
}

// The backticked first cell of each row of the first Markdown table after `heading`.
std::vector<std::string> doc_table_keys(const std::string &file, const std::string &heading) {
  const std::vector<std::string> lines = lines_of(read_source(file));
  size_t i = 0;
  while (i < lines.size() && lines[i] != heading) ++i;
  EXPECT_LT(i, lines.size()) << heading << " in " << file;
  while (i < lines.size() && lines[i].rfind("|", 0) != 0) ++i;
  std::vector<std::string> keys;
  const std::regex row(R"(^\| `([^`]+)` \|)");
  for (; i < lines.size() && lines[i].rfind("|", 0) == 0; ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, row)) keys.push_back(m[1]);
  }
  return keys;
}

TEST(AdminDocs, OptionTablesListTheModulesKeysInItsOrder) {
  struct table_case {
    const char *source;
    const char *table;
    const char *heading;
  };
  const table_case cases[] = {
      {"users/phone_user_options.cpp", "user_options", "## Phone sections"},
      {"users/phone_line_options.cpp", "line_options", "## Line options"},
  };
  for (const table_case &c : cases) {
    SCOPED_TRACE(c.heading);
    const std::vector<std::string> code = code_table_keys(c.source, c.table);
    EXPECT_GT(code.size(), 10u);
    EXPECT_EQ(code, doc_table_keys("docs/configuration.md", c.heading));
  }
}

TEST(AdminDocs, ApiPageCoversEveryMethodAndNamesOnlyParametersTheMethodsRead) {
  const std::vector<std::string> table =
      code_table_keys("api/phone_method_internal_api.cpp", "const phone_method_row phone_method_table");
  const std::set<std::string> methods(table.begin(), table.end());
  EXPECT_EQ(15u, methods.size());

  const std::vector<std::string> lines = lines_of(read_source("docs/phone-api.md"));
  std::set<std::string> documented;
  std::set<std::string> parameters;
  const std::regex name(R"(`([^`]+)`)");
  const std::regex parameter_row(R"(^\| `([a-z_]+)` \|)");
  bool in_parameters = false;
  for (const std::string &line : lines) {
    if (line.rfind("### ", 0) == 0)
      for (std::sregex_iterator it(line.begin(), line.end(), name), last; it != last; ++it) documented.insert((*it)[1]);
    if (line.rfind("| parameter |", 0) == 0) in_parameters = true;
    if (line.rfind("|", 0) != 0) in_parameters = false;
    std::smatch m;
    if (in_parameters && std::regex_search(line, m, parameter_row)) parameters.insert(m[1]);
  }
  EXPECT_EQ(methods, documented);

  std::string method_sources;
  for (const char *file : {"api/phone_vm_lists.cpp", "api/phone_vm_common.cpp", "api/phone_vm_operations.cpp",
                           "api/phone_vm_play.cpp", "api/phone_presence_methods.cpp"})
    method_sources += read_source(file);
  EXPECT_GT(parameters.size(), 15u);
  for (const std::string &p : parameters)
    EXPECT_NE(std::string::npos, method_sources.find("\"" + p + "\"")) << "docs/phone-api.md names " << p;
}

}  // namespace
