#include "platform/directory_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include "platform/backend.h"
#include "platform/free_space.h"
#include "platform/staged_files.h"

namespace lanternfold::platform {
namespace {

constexpr const char kFolderFailure[] =
    "Lanternfold could not make the folder it keeps this record in, so nothing was saved.";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Deeper than anything this system makes; a planted tree beyond it is left, not walked.
constexpr int kRemovalDepth = 32;
// As many links as a path may lead through before the walk gives up, as the kernel's own bound.
constexpr int kMaxLinks = 32;

std::string quoted(const std::filesystem::path& path) {
  return "\"" + path.string() + "\"";
}

std::string refusal_text(const std::filesystem::path& path, const std::string& why) {
  return "Lanternfold did not use " + quoted(path) + ": " + why + ".";
}

[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why) {
  throw FolderRefused(refusal_text(path, why));
}

// What a volume lacks, as a refusal's verdict.
FolderVerdict lack_verdict(const backend::VolumeFacts& volume, VolumeLack lack) {
  FolderVerdict verdict{Verdict::refused, lack == VolumeLack::permissions
                                              ? FolderReason::volume_keeps_no_permissions
                                              : FolderReason::volume_cannot_lock};
  verdict.volume_format = volume.format;
  return verdict;
}

bool is_out_of_space(int error) {
  return error == ENOSPC || error == EDQUOT;
}

// Sets the mode explicitly, so that no file-creation mask loosens or tightens it. A failure is
// left for the next use: it never fails the operation.
void make_mode(int descriptor, const struct stat& status, mode_t mode) {
  if ((status.st_mode & 07777) != mode) ::fchmod(descriptor, mode);
}

// Makes `name` in `parent` 0700 after a free-space check, and flushes `parent`, so that a power
// cut cannot take the new folder, and what is written into it next, away. False when it was
// there already (made by someone else meanwhile).
bool make_folder(const DirectoryHandle& parent, const std::string& name) {
  if (!has_space_for(parent.fd(), kFreeSpaceMargin)) throw DiskFull();
  if (::mkdirat(parent.fd(), name.c_str(), 0700) == 0) {
    // Before it is opened: a mask could have left it unreadable even for its owner.
    ::fchmodat(parent.fd(), name.c_str(), 0700, 0);
    flush_folder(parent);
    return true;
  }
  const int error = errno;
  if (error == EEXIST) return false;
  if (is_out_of_space(error)) throw DiskFull();
  throw std::runtime_error(kFolderFailure);
}

// `call()` again while a signal interrupts it: an interrupted call changes nothing.
template <typename Call>
auto uninterrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

int status_of_entry(int folder, const char* name, struct stat& status) {
  return uninterrupted([&] { return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW); });
}

int status_of_open(int descriptor, struct stat& status) {
  return uninterrupted([&] { return ::fstat(descriptor, &status); });
}

// A folder on the way that the user may pass but not read (root's, for instance) is opened
// for search only where the system can.
int open_passable(int parent, const char* name, int flags) {
  const int descriptor = uninterrupted([&] { return ::openat(parent, name, flags); });
  if (descriptor >= 0 || errno != EACCES || backend::search_only_flag() == 0) return descriptor;
  return uninterrupted([&] { return ::openat(parent, name, flags | backend::search_only_flag()); });
}

// For the operations (not an inspection, which notes every visit): a folder that could not be
// looked at for a cause that may pass is not refused, which would send the user to the doctor,
// but fails the operation in words.
void fail_passing(const WalkRules& rules, const std::filesystem::path& path, int error) {
  if (rules.visits != nullptr || !may_pass(error)) return;
  throw std::runtime_error("Lanternfold could not look at \"" + path.string() + "\" (" +
                           std::strerror(error) + ").");
}

void note(const WalkRules& rules, FolderVisit visit) {
  if (rules.visits != nullptr) rules.visits->push_back(std::move(visit));
}

void note_missing(const WalkRules& rules, const std::filesystem::path& path, FolderRole role) {
  FolderVisit visit;
  visit.path = path;
  visit.exists = false;
  visit.role = role;
  note(rules, std::move(visit));
}

// Judges what is open at `descriptor` as `role`, notes it, and refuses what may not be used.
FolderVerdict judge_open(const std::filesystem::path& path, int descriptor,
                         const struct stat& status, FolderRole role, const WalkRules& rules) {
  FolderVisit visit;
  visit.path = path;
  visit.facts = facts_of(descriptor, status);
  visit.role = role;
  visit.verdict = judge_folder(visit.facts, role, rules.user);
  // A volume that keeps no permissions shows every folder as anyone's: said as what it is.
  if (visit.verdict.verdict == Verdict::refused && !visit.facts.is_link && visit.facts.is_folder) {
    const backend::VolumeFacts volume = backend::volume_facts(descriptor);
    if (!volume.keeps_permissions) {
      visit.verdict = lack_verdict(volume, VolumeLack::permissions);
      visit.volume_lack = VolumeLack::permissions;
      visit.volume_format = volume.format;
      const std::string message = refusal_text(path, reason_text(visit.verdict));
      note(rules, std::move(visit));
      throw VolumeUnsuitable(message, volume.format, VolumeLack::permissions);
    }
  }
  const FolderVerdict verdict = visit.verdict;
  note(rules, std::move(visit));
  if (verdict.verdict == Verdict::refused) refuse(path, reason_text(verdict));
  return verdict;
}

// True when `name` in `folder` is a link now: O_DIRECTORY with O_NOFOLLOW fails with ENOTDIR
// for one on Linux, not ELOOP.
bool is_link_at(int folder, const char* name) {
  struct stat status {};
  return ::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// Notes `name` in `folder` as refused, with what its own status shows, and refuses it: an
// inspecting walk ends with the refused entry and its reason as the bridge would give them.
[[noreturn]] void refuse_seen(const WalkRules& rules, const std::filesystem::path& path,
                              FolderRole role, int folder, const char* name, FolderReason why,
                              int error = 0) {
  FolderVisit visit;
  visit.path = path;
  visit.role = role;
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
    visit.facts = facts_of(-1, status);
  visit.verdict = FolderVerdict{Verdict::refused, why, error};
  const std::string words = reason_text(visit.verdict);
  note(rules, std::move(visit));
  refuse(path, words);
}

// The same for a sandbox's refusal (EPERM where the user's own permissions would say EACCES),
// which the user cures elsewhere than in the folder.
[[noreturn]] void refuse_sandboxed(const WalkRules& rules, const std::filesystem::path& path,
                                   FolderRole role) {
  FolderVisit visit;
  visit.path = path;
  visit.role = role;
  visit.verdict = FolderVerdict{Verdict::refused, FolderReason::sandboxed};
  visit.sandboxed = true;
  const std::string message = refusal_text(path, reason_text(visit.verdict));
  note(rules, std::move(visit));
  throw SandboxRefused(message);
}

[[noreturn]] void refuse_open(const WalkRules& rules, const std::filesystem::path& path,
                              FolderRole role, int folder, const char* name, int error) {
  fail_passing(rules, path, error);
  if (error == EPERM) refuse_sandboxed(rules, path, role);
  if (error == ELOOP || (error == ENOTDIR && is_link_at(folder, name))) {
    refuse_seen(rules, path, role, folder, name, FolderReason::is_link);
  }
  if (error == ENOTDIR) refuse_seen(rules, path, role, folder, name, FolderReason::not_a_folder);
  refuse_seen(rules, path, role, folder, name, FolderReason::cannot_open, error);
}

std::optional<std::string> link_text(int folder, const char* name) {
  std::string target(4096, '\0');
  const ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

std::deque<std::string> components_of(const std::string& text) {
  std::deque<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Walks `pending` down from the last folder of `path`, one component at a time: each folder is
// opened without following, judged on_the_way before anything in it is looked at, and pushed;
// a link met is read and its target put in front of what remains (from "/" again when
// absolute). False when a component is missing and nothing is to be made.
bool walk(FolderPath& path, std::deque<std::string> pending, bool create, const WalkRules& rules,
          int& links) {
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (path.folders.size() > 1) path.folders.pop_back();
      continue;
    }
    const DirectoryHandle& folder = path.last();
    const std::filesystem::path here = folder.path / name;
    struct stat entry {};
    if (status_of_entry(folder.fd(), name.c_str(), entry) != 0) {
      const int error = errno;
      if (error != ENOENT) {
        refuse_open(rules, here, FolderRole::on_the_way, folder.fd(), name.c_str(), error);
      }
      if (!create) {
        note_missing(rules, here, FolderRole::on_the_way);
        return false;
      }
      make_folder(folder, name);
      pending.push_front(name);
      continue;
    }
    if (S_ISLNK(entry.st_mode)) {
      // The folder holding it passed already, so what it says may be followed, unless another
      // user could have planted it there.
      if (++links > kMaxLinks) {
        refuse_seen(rules, here, FolderRole::on_the_way, folder.fd(), name.c_str(),
                    FolderReason::too_many_links);
      }
      const std::optional<std::string> target = link_text(folder.fd(), name.c_str());
      if (!target || target->empty()) {
        refuse_seen(rules, here, FolderRole::on_the_way, folder.fd(), name.c_str(),
                    FolderReason::unreadable_link);
      }
      struct stat holder {};
      if (status_of_open(folder.fd(), holder) != 0) {
        fail_passing(rules, folder.path, errno);
        refuse(folder.path, "its status could not be read");
      }
      FolderVisit visit;
      visit.path = here;
      visit.facts.is_link = true;
      visit.facts.owner = entry.st_uid;
      visit.facts.mode = entry.st_mode;
      visit.link_target = *target;
      visit.verdict = judge_link(visit.facts, facts_of(folder.fd(), holder), rules.user);
      const FolderVerdict verdict = visit.verdict;
      note(rules, std::move(visit));
      if (verdict.verdict == Verdict::refused) refuse(here, reason_text(verdict));
      if ((*target)[0] == '/') path.folders.resize(1);
      std::deque<std::string> parts = components_of(*target);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    UniqueFd descriptor(open_passable(folder.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!descriptor) {
      const int error = errno;
      // Swapped for a link since it was looked at: look again, within the link bound.
      if ((error == ELOOP || error == ENOTDIR) && is_link_at(folder.fd(), name.c_str()) &&
          links < kMaxLinks) {
        ++links;
        pending.push_front(name);
        continue;
      }
      if (error == ENOENT) {
        // Gone since it was looked at: look again, but not for ever.
        if (++links > kMaxLinks) {
          refuse_seen(rules, here, FolderRole::on_the_way, folder.fd(), name.c_str(),
                      FolderReason::keeps_changing);
        }
        pending.push_front(name);
        continue;
      }
      refuse_open(rules, here, FolderRole::on_the_way, folder.fd(), name.c_str(), error);
    }
    struct stat status {};
    if (status_of_open(descriptor.get(), status) != 0) {
      fail_passing(rules, here, errno);
      refuse(here, "its status could not be read");
    }
    judge_open(here, descriptor.get(), status, FolderRole::on_the_way, rules);
    path.folders.push_back(DirectoryHandle{std::move(descriptor), here});
  }
  return true;
}

void remove_tree(int folder, dev_t device, const char* name, int depth) noexcept {
  struct stat status {};
  if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Something mounted here is not this folder's to clear.
  if (status.st_dev != device) return;
  // Where root may unlink a folder, doing so would orphan what is in it.
  if (!S_ISDIR(status.st_mode)) {
    ::unlinkat(folder, name, 0);
    return;
  }
  if (depth >= kRemovalDepth) return;
  UniqueFd inner(::openat(folder, name, kFolderFlags | O_NOFOLLOW));
  if (!inner) return;
  struct stat opened {};
  if (::fstat(inner.get(), &opened) != 0 || opened.st_dev != device ||
      opened.st_ino != status.st_ino) {
    return;
  }
  DIR* listing = ::fdopendir(::dup(inner.get()));
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    remove_tree(inner.get(), device, entry->d_name, depth + 1);
  }
  ::closedir(listing);
  ::unlinkat(folder, name, AT_REMOVEDIR);
}

}  // namespace

bool may_pass(int error) noexcept {
  return error != ENOENT && error != ELOOP && error != ENOTDIR && error != EACCES &&
         error != EPERM && error != ENAMETOOLONG;
}

FolderFacts facts_of(int descriptor, const struct stat& status) noexcept {
  FolderFacts facts;
  facts.is_link = S_ISLNK(status.st_mode);
  facts.is_folder = S_ISDIR(status.st_mode);
  facts.owner = status.st_uid;
  facts.mode = status.st_mode;
  if (facts.is_folder && descriptor >= 0) {
    try {
      if (std::optional<std::string> entry =
              backend::acl_grant_to_others(descriptor, status.st_uid)) {
        facts.acl_lets_others_write = true;
        facts.acl_entry = std::move(*entry);
      }
    } catch (...) {
      facts.acl_lets_others_write = true;  // no memory to describe a grant that is there
    }
  }
  return facts;
}

void refuse_unsuitable_volume(const DirectoryHandle& folder, const WalkRules& rules,
                              int file_in_it) {
  const backend::VolumeFacts volume =
      backend::volume_facts(file_in_it >= 0 ? file_in_it : folder.fd());
  if (volume.keeps_permissions && volume.has_file_locks) return;
  const VolumeLack lack =
      volume.keeps_permissions ? VolumeLack::file_locks : VolumeLack::permissions;
  FolderVisit visit;
  visit.path = folder.path;
  visit.role = FolderRole::private_folder;
  struct stat status {};
  if (::fstat(folder.fd(), &status) == 0) visit.facts = facts_of(-1, status);
  visit.verdict = lack_verdict(volume, lack);
  visit.volume_lack = lack;
  visit.volume_format = volume.format;
  const std::string message = refusal_text(folder.path, reason_text(visit.verdict));
  note(rules, std::move(visit));
  throw VolumeUnsuitable(message, volume.format, lack);
}

std::optional<FolderPath> open_from_root(const std::filesystem::path& path,
                                         const WalkRules& rules) {
  if (!path.is_absolute()) throw HomeUnusable();
  UniqueFd root(open_passable(AT_FDCWD, "/", kFolderFlags));
  if (!root) {
    const int error = errno;
    fail_passing(rules, "/", error);
    if (error == EPERM) refuse_sandboxed(rules, "/", FolderRole::on_the_way);
    refuse("/", std::string("it could not be opened (") + std::strerror(error) + ")");
  }
  struct stat status {};
  if (status_of_open(root.get(), status) != 0) {
    fail_passing(rules, "/", errno);
    refuse("/", "its status could not be read");
  }
  judge_open("/", root.get(), status, FolderRole::on_the_way, rules);
  FolderPath walked;
  walked.folders.push_back(DirectoryHandle{std::move(root), "/"});
  int links = 0;
  if (!walk(walked, components_of(path.string()), false, rules, links)) return std::nullopt;
  return walked;
}

bool descend(FolderPath& path, const std::string& name, bool create, const WalkRules& rules) {
  int links = 0;
  return walk(path, std::deque<std::string>{name}, create, rules, links);
}

std::optional<DirectoryHandle> open_own_folder_at(const DirectoryHandle& parent,
                                                  const std::string& name, FolderRole role,
                                                  bool create, const WalkRules& rules) {
  const std::filesystem::path path = parent.path / name;
  // Passable only, when it is root's: judged all the same, and refused below unless it may be.
  UniqueFd descriptor(open_passable(parent.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW));
  if (!descriptor && errno == ENOENT) {
    if (!create) {
      note_missing(rules, path, role);
      return std::nullopt;
    }
    make_folder(parent, name);
    descriptor.reset(open_passable(parent.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!descriptor && errno == ENOENT) refuse(path, "it went away while it was being made");
  }
  if (!descriptor) refuse_open(rules, path, role, parent.fd(), name.c_str(), errno);
  struct stat status {};
  if (status_of_open(descriptor.get(), status) != 0) {
    fail_passing(rules, path, errno);
    refuse(path, "its status could not be read");
  }
  const FolderVerdict verdict = judge_open(path, descriptor.get(), status, role, rules);
  if (verdict.verdict == Verdict::repair && rules.repair) {
    make_mode(descriptor.get(), status, 0700);
    backend::remove_acl_grants(descriptor.get(), status.st_uid);
  }
  return DirectoryHandle{std::move(descriptor), path};
}

UniqueFd create_private_file_at(const DirectoryHandle& folder, const std::string& name) {
  UniqueFd created(uninterrupted([&] {
    return ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  }));
  if (!created) return created;
  struct stat status {};
  if (::fstat(created.get(), &status) == 0) make_mode(created.get(), status, 0600);
  return created;
}

UniqueFd open_entry_at(const DirectoryHandle& folder, const std::string& name) {
  return UniqueFd(uninterrupted([&] {
    return ::openat(folder.fd(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }));
}

bool is_own_regular_file(const struct stat& status) noexcept {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid();
}

std::optional<struct stat> status_at(const DirectoryHandle& folder, const std::string& name) {
  struct stat status {};
  if (status_of_entry(folder.fd(), name.c_str(), status) != 0) return std::nullopt;
  return status;
}

bool remove_entry_at(const DirectoryHandle& folder, const std::string& name) noexcept {
  const std::optional<struct stat> status = status_at(folder, name);
  if (!status || S_ISDIR(status->st_mode)) return false;
  return ::unlinkat(folder.fd(), name.c_str(), 0) == 0;
}

bool remove_empty_folder_at(const DirectoryHandle& folder, const std::string& name) noexcept {
  return ::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR) == 0;
}

void remove_tree_at(const DirectoryHandle& folder, const std::string& name) noexcept {
  struct stat status {};
  if (::fstat(folder.fd(), &status) != 0) return;
  remove_tree(folder.fd(), status.st_dev, name.c_str(), 0);
}

int rename_at(const DirectoryHandle& from, const std::string& from_name, const DirectoryHandle& to,
              const std::string& to_name) noexcept {
  if (::renameat(from.fd(), from_name.c_str(), to.fd(), to_name.c_str()) == 0) return 0;
  return errno;
}

std::vector<std::string> entry_names(const DirectoryHandle& folder) {
  // A fresh open of the folder, so that the listing has its own position.
  DIR* listing = nullptr;
  if (const int descriptor = ::openat(folder.fd(), ".", kFolderFlags); descriptor >= 0) {
    listing = ::fdopendir(descriptor);
    if (listing == nullptr) ::close(descriptor);
  }
  if (listing == nullptr) {
    throw std::filesystem::filesystem_error("cannot list the folder", folder.path,
                                            std::error_code(errno, std::generic_category()));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) {
    throw std::filesystem::filesystem_error("cannot list the folder", folder.path,
                                            std::error_code(error, std::generic_category()));
  }
  return names;
}

void flush_folder(const DirectoryHandle& folder) noexcept {
  // A plain fsync leaves the names in the drive's cache on macOS, where a power cut loses them:
  // a claimed or withdrawn request would wait again, a written one vanish.
  if (!backend::full_flush(folder.fd())) ::fsync(folder.fd());
}

}  // namespace lanternfold::platform
