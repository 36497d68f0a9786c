// The test API's module and CLI helpers: a host in temporary directories, the loader's
// operations, and CLI commands run with their output captured.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "channel_internal.h"
#include "cli_internal.h"
#include "corvane_testing.h"
#include "host_services.h"
#include "module_loader.h"

namespace cvtest {

host_fixture::host_fixture() {
  // mkdtemp replaces the six X characters inside tmpl itself, which is why it gets the writable
  // data() of a named string; afterwards tmpl holds the name of the directory that was really
  // created, and root_ is taken from it only then.
  std::string tmpl = (std::filesystem::temp_directory_path() / "cvtest-host-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a temporary directory");
  root_ = tmpl;
  config_dir_ = root_ + "/etc";
  data_dir_ = root_ + "/data";
  std::filesystem::create_directories(config_dir_);
  std::filesystem::create_directories(data_dir_);
}

// Stops the host before deleting the tree, so modules and services are down while their
// configuration and data files still exist. The error_code overload keeps a failed removal from
// throwing out of the destructor.
host_fixture::~host_fixture() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Truncates, so each call replaces the whole file rather than adding to it. It only writes:
// nothing here makes a running host read the new text.
void host_fixture::write_config(const std::string &name, const std::string &text) const {
  std::ofstream out(config_dir_ + "/" + name, std::ios::binary | std::ios::trunc);
  out << text;
}

// A call while the host is already running returns true and changes nothing. The directories are
// set before the services start, and after a failed start started_ stays false, so start may be
// tried again.
bool host_fixture::start() {
  if (started_) return true;
  set_config_dir(config_dir_);
  set_data_dir(data_dir_);
  started_ = corvane::host_services_start(corvane::host_paths{config_dir_, data_dir_}) == 0;
  return started_;
}

// Tears down in the opposite order to use: calls first, then modules, and the host services last,
// so that modules still have the services while they unload. Clearing started_ makes a second
// stop, such as the one from the destructor, do nothing.
void host_fixture::stop() {
  if (!started_) return;
  corvane::channels_hangup_all();  // no call runs a module's application while it is unloaded
  corvane::module_unload_all();
  corvane::host_services_stop();
  started_ = false;
}

// Narrows the loader's status to a bool: whatever is not ok becomes false, and the only detail
// left to the caller is what the loader puts into error.
bool module_load(const std::string &file, std::string *error) {
  return corvane::module_load(file, error) == corvane::module_status::ok;
}

bool module_load_linked(const std::string &name) {
  return corvane::module_load_linked(name) == corvane::module_status::ok;
}

bool module_reload(const std::string &name) { return corvane::module_reload(name) == corvane::module_status::ok; }

std::vector<std::string> module_reload_all(void) { return corvane::module_reload_all(); }

bool module_unload(const std::string &name) { return corvane::module_unload(name) == corvane::module_status::ok; }

void module_unload_all(void) { corvane::module_unload_all(); }

std::vector<std::string> modules_loaded(void) {
  std::vector<std::string> names;
  for (const corvane::module_summary &m : corvane::module_list()) names.push_back(m.name);
  return names;
}

void set_module_dir(const std::string &dir) { corvane::module_dir_set(dir); }

std::map<std::string, std::string> file_versions(void) { return corvane::file_versions(); }

cli_result cli_run(const std::string &line) {
  // A memory file takes any amount of output without a reader on the other end.
  int fd = memfd_create("cvtest-cli", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  // The command runs to its end here, while the result is being built; its output gathers in the
  // memory file and is read back afterwards.
  cli_result res{corvane::cli_run(line.c_str(), fd), std::string()};
  // Writing moved the offset that this descriptor also reads from, so without the rewind the first
  // read would be at the end of the file and return 0.
  lseek(fd, 0, SEEK_SET);
  // Output longer than the buffer arrives in pieces: 10000 bytes would come as 4096, 4096 and
  // 1808, then a read of 0 ends the loop. Appending by length keeps zero bytes in the output.
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) res.output.append(buf, static_cast<size_t>(n));
  close(fd);
  return res;
}

std::string cli(const std::string &line) { return cli_run(line).output; }

std::vector<std::string> cli_commands(void) {
  std::vector<std::string> out;
  for (const corvane::cli_entry_info &e : corvane::cli_entries()) out.push_back(e.command);
  return out;
}

namespace {
// The result points into `all`, so it is valid only while that vector lives and is unchanged.
// Callers therefore keep the list in a local variable instead of passing a temporary.
const corvane::cli_entry_info *find_entry(const std::vector<corvane::cli_entry_info> &all, const std::string &command) {
  for (const corvane::cli_entry_info &e : all)
    if (e.command == command) return &e;
  return nullptr;
}
}  // namespace

std::string cli_summary(const std::string &command) {
  std::vector<corvane::cli_entry_info> all = corvane::cli_entries();
  const corvane::cli_entry_info *e = find_entry(all, command);
  return e ? e->summary : std::string();
}

std::string cli_usage(const std::string &command) {
  std::vector<corvane::cli_entry_info> all = corvane::cli_entries();
  const corvane::cli_entry_info *e = find_entry(all, command);
  return e ? e->usage : std::string();
}

std::vector<std::string> cli_complete(const std::string &line) { return corvane::cli_completions(line); }

void set_fully_booted(bool on) {
  if (on)
    corvane::options_set(CVN_OPT_FLAG_FULLY_BOOTED);
  else
    corvane::options_clear(CVN_OPT_FLAG_FULLY_BOOTED);
}

}  // namespace cvtest
