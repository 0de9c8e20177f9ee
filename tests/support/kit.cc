/*
 * Sets up the surroundings a test needs and takes them down again: temporary folders, environment
 * variables, umask, current folder, short-lived users and a HOME with a mailbox in it. The scoped
 * types change state of the whole process in the constructor and put the old state back in the
 * destructor, so they must be undone in the reverse order. TemporaryHome points HOME at a fresh
 * folder, and AnsweringWorkspace then answers the mailbox's requests from its own thread, so it
 * must be made after HOME is set and be gone before HOME goes back.
 */
#include "tests/support/kit.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/mailbox.h"

namespace lanternfold::test {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr const char kUserAdd[] = "/usr/sbin/useradd";
constexpr const char kUserDel[] = "/usr/sbin/userdel";

fs::path make_fresh_folder(const fs::path& under) {
  std::string pattern = (under / "lanternfold-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("lanternfold test kit: mkdtemp");
    std::abort();
  }
  return pattern;
}

// True when every folder from the root down to `folder` lets other users pass.
bool others_can_pass(const fs::path& folder) {
  std::error_code error;
  // Links are resolved first, so the walk up goes through the real folders. Each needs the others'
  // execute bit: 1777 lets them pass, 0700 does not.
  const fs::path real = fs::canonical(folder, error);
  if (error) return false;
  for (fs::path at = real;; at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        (status.st_mode & S_IXOTH) == 0) {
      return false;
    }
    if (at == at.parent_path()) return true;
  }
}

}  // namespace

// -- Folders and files -------------------------------------------------------------------------

TempDir::TempDir() : path_(make_fresh_folder(fs::temp_directory_path())) {}

TempDir::TempDir(const fs::path& under) : path_(make_fresh_folder(under)) {}

TempDir::~TempDir() {
  std::error_code ignored;
  // Loosen what a test made private or read-only so that the removal can go through.
  for (fs::recursive_directory_iterator it(path_, ignored), end; !ignored && it != end;
       it.increment(ignored)) {
    // The permission goes on before the iterator steps into the folder. is_directory follows
    // links, so links are left out, or a folder outside the tree would be changed.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  ignored.clear();
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

bool write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ignored;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ignored);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file.flush());
}

std::optional<std::string> file_contents(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string read_file(const fs::path& path) {
  return file_contents(path).value_or("");
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A missing folder gives an empty list, just like an empty one.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& path) {
  struct stat status {};
  // lstat looks at a link itself, not its target. A result of 0 means either a failure or a mode
  // of 0000.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

bool age_file(const fs::path& path, std::int64_t age) {
  const timespec when{static_cast<time_t>(now_seconds() - age), 0};
  const timespec times[2] = {when, when};
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::string golden_text(const std::string& name) {
  const fs::path path = fs::path(LANTERNFOLD_SOURCE_DIR) / "tests" / "golden" / name;
  std::optional<std::string> text = file_contents(path);
  if (!text) ADD_FAILURE() << "no golden file " << path;
  return text.value_or("");
}

nlohmann::json per_request_meta(const nlohmann::json& client_info) {
  nlohmann::json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                         {"io.modelcontextprotocol/clientCapabilities", nlohmann::json::object()}};
  if (!client_info.is_discarded()) meta["io.modelcontextprotocol/clientInfo"] = client_info;
  return meta;
}

std::string cancel_line(const nlohmann::json& id) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"method", "notifications/cancelled"},
                        {"params", {{"requestId", id}, {"reason", "The user stopped it."}}}}
             .dump() +
         "\n";
}

// The last newline adds no empty line, but an empty line inside is kept: "a\n\nb\n" gives a, an
// empty text and b.
std::vector<std::string> golden_lines(const std::string& name) {
  const std::string text = golden_text(name);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// -- Environment and privileges ----------------------------------------------------------------

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was not set, so the destructor removes it instead of
  // setting it to an empty text.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}

ScopedUmask::~ScopedUmask() {
  ::umask(old_);
}

ScopedCurrentFolder::ScopedCurrentFolder(const std::filesystem::path& folder)
    : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

ScopedCurrentFolder::~ScopedCurrentFolder() {
  std::error_code ignored;
  std::filesystem::current_path(old_, ignored);
}

bool is_root() {
  return ::geteuid() == 0;
}

// The body runs in a copy of the process: what it changes in memory or records as a test failure
// is lost, and only the low eight bits of its result come back, so 256 would read as 0.
int run_as_nobody(const std::function<int()>& body) {
  // Output buffered now would otherwise be written twice, once by the child.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    int code = kCouldNotBecomeNobody;
    // The user id goes last, since giving up root also gives up the right to change the groups.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
      try {
        code = body();
      } catch (...) {
        code = kBodyThrew;
      }
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

OrdinaryUser::OrdinaryUser() {
  if (!is_root()) {
    problem_ = "making a user needs root";
    return;
  }
  if (::access(kUserAdd, X_OK) != 0 || ::access(kUserDel, X_OK) != 0) {
    problem_ = std::string("no ") + kUserAdd + " and " + kUserDel + " here";
    return;
  }
  static int made_here = 0;
  name_ = "lf" + std::to_string(::getpid()) + "-" + std::to_string(++made_here);
  // Tests run side by side, and useradd gives up when another holds the user files' locks.
  for (int attempt = 0; attempt < 50 && !made_; ++attempt) {
    ChildProcess add(kUserAdd,
                     {"--no-create-home", "--home-dir", "/nonexistent", "--shell",
                      "/usr/sbin/nologin", "--user-group", name_},
                     {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    const ChildEnding ending = add.finish();
    if (ending.status == 0) {
      made_ = true;
    } else {
      problem_ = "useradd " + name_ + " failed: " + ending.err;
      // The pauses grow from 20 to 510 milliseconds, 13.25 seconds over all 50 attempts, besides
      // the time useradd itself takes.
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * attempt));
    }
  }
  const passwd* entry = made_ ? ::getpwnam(name_.c_str()) : nullptr;
  if (made_ && entry == nullptr) problem_ = "useradd made " + name_ + ", but it cannot be found";
  if (entry != nullptr) {
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    problem_.clear();
  }
  made_ = entry != nullptr;
}

OrdinaryUser::~OrdinaryUser() {
  // A useradd that reported failure may still have left the entry, so the name is looked up before
  // the removal is skipped.
  if (name_.empty() || (!made_ && ::getpwnam(name_.c_str()) == nullptr)) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    ChildProcess remove(kUserDel, {name_}, {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
    if (remove.finish().status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * attempt));
  }
}

bool give_to(const OrdinaryUser& user, const fs::path& path) {
  // lchown changes a link itself, and the walk below does not enter linked folders, so the targets
  // of links keep their owner.
  bool given = ::lchown(path.c_str(), user.uid(), user.gid()) == 0;
  std::error_code error;
  if (fs::is_directory(fs::symlink_status(path, error))) {
    for (auto it = fs::recursive_directory_iterator(path, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      given = ::lchown(it->path().c_str(), user.uid(), user.gid()) == 0 && given;
    }
  }
  return given && !error;
}

std::optional<fs::path> place_nobody_can_reach() {
  std::error_code error;
  const fs::path temporary = fs::temp_directory_path(error);
  for (const fs::path& candidate :
       {error ? fs::path() : temporary, fs::path("/tmp"), fs::path("/var/tmp")}) {
    if (!candidate.empty() && others_can_pass(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path copy_for_others(const fs::path& file, const fs::path& folder) {
  fs::create_directories(folder);
  // Set outright to 0755, because the umask could have held bits back when the folder was made.
  // Folders above it are not opened, so they must already let others pass.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path copy = folder / file.filename();
  fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The wait matters: an ended child that is not reaped still holds its pid. Afterwards the number
// names no process until the system uses it again. A failed fork returns -1.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return child;
}

// -- A temporary HOME with a mailbox -----------------------------------------------------------

TemporaryHome::TemporaryHome() : env_("HOME", dir_.path().string()) {}

// env_ takes its value from dir_, so dir_ must be declared first. Members are destroyed in
// reverse, which puts HOME back before the folder is removed.
TemporaryHome::TemporaryHome(const fs::path& under)
    : dir_(under), env_("HOME", dir_.path().string()) {}

fs::path TemporaryHome::mailbox() const {
  return path() / "Library/Application Support/Lanternfold/AI Apps";
}

void TemporaryHome::write_open_record(const nlohmann::json& at, const nlohmann::json& pid) const {
  write_file(open_record(), agents::json_text({{"at", at}, {"pid", pid}}));
}

// The answer function runs on this object's thread, so what it shares with the test needs its own
// lock, and an exception that leaves it ends the process.
AnsweringWorkspace::AnsweringWorkspace(Answer answer) {
  thread_ = std::thread([this, answer = std::move(answer)] {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // The mailbox work runs without the lock, so the destructor can set stop_ meanwhile; the ids
      // already listed are still handled before the thread ends.
      lock.unlock();
      for (const std::string& id : agents::waiting_request_ids()) {
        if (std::optional<agents::AiAppRequest> request = agents::take_request(id)) {
          agents::AiAppAnswer reply = answer(*request);
          // Overwrites any id the answer function put in, so the answer goes to the request just
          // claimed.
          reply.request_id = id;
          agents::leave_answer(reply);
        }
      }
      lock.lock();
      stop_requested_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; });
    }
  });
}

AnsweringWorkspace::~AnsweringWorkspace() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the notice cannot fall between the thread's check and its sleep.
    stop_ = true;
  }
  stop_requested_.notify_all();
  thread_.join();
}

}  // namespace lanternfold::test

namespace lanternfold::agents {
namespace {

// Invalid UTF-8 makes the JSON text throw; a failing test must still print.
template <typename Record, typename ToJson>
void print_record(const Record& record, ToJson to_json, std::ostream* out) {
  // The text is made in full before any of it is written, so the fallback never follows half a
  // record.
  try {
    *out << json_text(to_json(record));
  } catch (const std::exception&) {
    *out << "a record whose text is not valid UTF-8";
  }
}

}  // namespace

// GoogleTest finds PrintTo by the argument's namespace, so these must stay in lanternfold::agents.
// A caller is put in an otherwise empty request, because request_to_json converts whole requests,
// and its part is then picked out.
void PrintTo(const AiAppCaller& caller, std::ostream* out) {
  AiAppRequest holder;
  holder.caller = caller;
  print_record(
      holder, [](const AiAppRequest& r) { return request_to_json(r).at("caller"); }, out);
}

void PrintTo(const AiAppRequest& request, std::ostream* out) {
  print_record(request, request_to_json, out);
}

void PrintTo(const AiAppAnswer& answer, std::ostream* out) {
  print_record(answer, answer_to_json, out);
}

}  // namespace lanternfold::agents
