/*
 * Tests how folders are opened by descriptor, judged by owner and mode, and then used for making,
 * reading and removing files. Each test builds real entries under a temporary base folder, opens
 * that base by a walk from "/", and then calls the functions that take its handle and a name.
 * Helpers turn a call into one of three results or into its refusal text, so that most of the
 * folder cases fit in tables. The tests also read modes and folder contents back by path, because
 * a right return value does not show that nothing else was changed. Cases that need a second owner
 * are skipped unless the tests run as root.
 */
#include "platform/directory_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/staged_files.h"
#include "tests/support/kit.h"

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;
using test::entries_of;
using test::mode_of;
using test::read_file;
using test::write_file;

// For tests in which the base must exist: a missing folder throws here instead of passing an empty
// handle on. The last element of `folders` is the folder the path names, and only that handle is
// moved out; the rest of the walk ends with the local.
DirectoryHandle open_base(const fs::path& path) {
  std::optional<FolderPath> walked = open_from_root(path);
  if (!walked) throw std::runtime_error("no base folder");
  return std::move(walked->folders.back());
}

// The folder `name` below `base_path` on the way to the mailbox, walked from "/".
std::optional<DirectoryHandle> open_on_the_way(const fs::path& base_path, const std::string& name,
                                               bool create = false) {
  // An empty result stands both for a missing base and for a missing `name` that was not to be
  // created. A refusal leaves as an exception, which the callers turn into a result or a text.
  std::optional<FolderPath> walked = open_from_root(base_path);
  if (!walked || !descend(*walked, name, create)) return std::nullopt;
  return std::move(walked->folders.back());
}

// Unlike open_base, this reports a missing folder as nullopt, so that outcome() can tell it from a
// refusal.
std::optional<DirectoryHandle> open_walked(const fs::path& path) {
  std::optional<FolderPath> walked = open_from_root(path);
  if (!walked) return std::nullopt;
  return std::move(walked->folders.back());
}

// The reason a refusal gives, or "" when there was none.
std::string refusal_of(const std::function<void()>& open) {
  try {
    // What the callable opened or returned is dropped, so "" means only that nothing was refused;
    // a folder that was merely missing gives "" too. Exceptions other than FolderRefused pass
    // through and fail the test.
    open();
  } catch (const FolderRefused& refused) {
    return refused.what();
  }
  return "";
}

// `nothing` is an empty optional, meaning the folder is not there; `refused` is a FolderRefused
// exception, meaning it is there but was not accepted.
enum class Result { opened, nothing, refused };

Result outcome(const std::function<std::optional<DirectoryHandle>()>& open) {
  try {
    // The handle is a temporary that lives only for this test of it, so the callers compare
    // results without keeping a folder open.
    return open() ? Result::opened : Result::nothing;
  } catch (const FolderRefused&) {
    return Result::refused;
  }
}

class DirectoryHandleTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of the two paths below read it, and members are
  // initialised in the order of their declaration.
  test::TempDir dir_;
  fs::path outside_ = dir_.path() / "outside";
  fs::path base_path_ = dir_.path() / "base";
  void SetUp() override {
    fs::create_directories(outside_);
    // Set apart from the creation because the process's mask would cut the mode down. The folder
    // ends up 0777 without the sticky bit, so it serves both as a link target that must be refused
    // and as a witness that no mode was changed through a link.
    fs::permissions(outside_, fs::perms::all);
    fs::create_directories(base_path_);
  }
};

TEST_F(DirectoryHandleTest, APrivateFolderIsTheUsersOwnNeverALinkAndMadePrivate) {
  struct Case {
    const char* label;
    // Builds the entry at the path it is given; the "missing" case leaves the path empty on
    // purpose.
    std::function<void(const fs::path&)> make;
    Result expected;
    unsigned mode_after;  // of the name itself, 0 when not looked at
  } cases[] = {
      {"missing", [](const fs::path&) {}, Result::nothing, 0},
      {"own and loose",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms::all);
       },
       Result::opened, 0700},
      {"own and too tight for writing",
       [](const fs::path& p) {
         // The mode becomes 0500, which lacks the owner's write bit. The expected 0700 shows that
         // making a folder private also adds missing owner bits: 0777 loses bits and 0500 gains
         // one, with the same end.
         fs::create_directory(p);
         fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec);
       },
       Result::opened, 0700},
      {"a link to a loose folder",
       [this](const fs::path& p) { fs::create_directory_symlink(outside_, p); }, Result::refused,
       0},
      {"a file", [](const fs::path& p) { write_file(p, "x"); }, Result::refused, 0},
  };
  const DirectoryHandle base = open_base(base_path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label doubles as the entry's name, so labels must be unique and hold no slash.
    const fs::path path = base_path_ / c.label;
    c.make(path);
    EXPECT_EQ(outcome([&] {
                // With `create` false the missing case has to come back as nothing; with true it
                // would ask for a new folder.
                return open_own_folder_at(base, c.label, FolderRole::private_folder, false);
              }),
              c.expected);
    if (c.mode_after != 0) {
      EXPECT_EQ(mode_of(path), c.mode_after);
    }
  }
  EXPECT_EQ(mode_of(outside_), 0777u) << "nothing is changed through a link";
}

TEST_F(DirectoryHandleTest, AnotherUsersFolderIsRefusedAtEveryLevel) {
  if (!test::is_root()) GTEST_SKIP() << "giving a folder to another user needs root";
  const DirectoryHandle base = open_base(base_path_);
  fs::create_directory(base_path_ / "theirs");
  // 0755 is a mode that passes for a folder on the way, so the refusals below can only come from
  // the owner.
  ASSERT_EQ(::chmod((base_path_ / "theirs").c_str(), 0755), 0);
  ASSERT_EQ(::chown((base_path_ / "theirs").c_str(), 65534, 65534), 0);
  for (const FolderRole role : {FolderRole::own, FolderRole::private_folder}) {
    // Even with `create` true, a folder that already exists under another owner must not be taken
    // over.
    EXPECT_EQ(outcome([&] { return open_own_folder_at(base, "theirs", role, true); }),
              Result::refused);
  }
  EXPECT_EQ(outcome([&] { return open_on_the_way(base_path_, "theirs", true); }), Result::refused);
  EXPECT_EQ(outcome([&] { return open_walked(base_path_ / "theirs"); }), Result::refused);
  EXPECT_EQ(mode_of(base_path_ / "theirs"), 0755u) << "left as it was";
}

TEST_F(DirectoryHandleTest, AFolderOnTheWayMustBeWritableByNobodyElseUnlessSticky) {
  struct Case {
    // 0775 and 0757 each add a single write bit, the group's and the others', so either one alone
    // must be enough to refuse. 01777 differs from 0777 only by the sticky bit.
    unsigned mode;
    Result expected;
  } cases[] = {{0755, Result::opened},  {0700, Result::opened},  {0775, Result::refused},
               {0757, Result::refused}, {01777, Result::opened}, {0777, Result::refused}};
  const DirectoryHandle base = open_base(base_path_);
  for (const Case& c : cases) {
    // to_string writes the mode in decimal, so 0755 appears as "mode-493" in the folder's name and
    // in a failure's trace.
    const std::string name = "mode-" + std::to_string(c.mode);
    SCOPED_TRACE(name);
    fs::create_directory(base_path_ / name);
    // chmod sets the mode exactly, sticky bit included, whatever the mask left at creation.
    ASSERT_EQ(::chmod((base_path_ / name).c_str(), c.mode), 0);
    EXPECT_EQ(outcome([&] { return open_on_the_way(base_path_, name); }), c.expected);
    EXPECT_EQ(outcome([&] { return open_walked(base_path_ / name); }), c.expected);
    EXPECT_EQ(mode_of(base_path_ / name), c.mode) << "a folder on the way is never changed";
  }
  // Above the mailbox a link is followed, and what it leads to is judged.
  fs::create_directory_symlink(outside_, base_path_ / "link");
  // The target is 0777 without sticky, so it is the folder behind the link that fails, not the
  // link.
  EXPECT_EQ(outcome([&] { return open_on_the_way(base_path_, "link"); }), Result::refused);
}

TEST_F(DirectoryHandleTest, ALinkOnTheWayIsFollowedOnlyFromAFolderThatPassed) {
  fs::create_directories(base_path_ / "real" / "home");
  fs::create_directories(base_path_ / "loose");
  ASSERT_EQ(::chmod((base_path_ / "loose").c_str(), 0777), 0);
  fs::create_directory_symlink("real/home", base_path_ / "relative");
  fs::create_directory_symlink(base_path_ / "real" / "home", base_path_ / "absolute");
  // The text of a relative link counts from the folder that holds it: from "real", ".." leads back
  // to the base and then down into real/home.
  fs::create_directory_symlink("../real/home", base_path_ / "real" / "up-and-back");
  fs::create_directory_symlink(base_path_ / "real" / "home", base_path_ / "loose" / "home");
  // The two links name each other, so following them never reaches a folder and the walk has to
  // stop by a limit of its own.
  fs::create_directory_symlink("loop-b", base_path_ / "loop-a");
  fs::create_directory_symlink("loop-a", base_path_ / "loop-b");

  for (const char* linked : {"relative", "absolute", "real/up-and-back"}) {
    SCOPED_TRACE(linked);
    std::vector<FolderVisit> visits;
    WalkRules rules;
    // The walk writes its record through this pointer, so the vector must outlive the call.
    rules.visits = &visits;
    std::optional<FolderPath> walked = open_from_root(base_path_ / linked, rules);
    ASSERT_TRUE(walked);
    struct stat reached {
    }, real{};
    ASSERT_EQ(::fstat(walked->last().fd(), &reached), 0);
    ASSERT_EQ(::stat((base_path_ / "real" / "home").c_str(), &real), 0);
    // Comparing inodes proves that the handle is real/home itself; the link's path and the real
    // path differ as text.
    EXPECT_EQ(reached.st_ino, real.st_ino);
    EXPECT_TRUE(std::any_of(visits.begin(), visits.end(), [](const FolderVisit& v) {
      return v.facts.is_link;
    })) << "the walk shows the link it followed";
  }
  // The folder holding the link may be changed by others, so the link is never read.
  EXPECT_NE(refusal_of([&] {
              // The link leads to a folder that is accepted when reached by the other links, so
              // the refusal must come from "loose", which holds it.
              open_from_root(base_path_ / "loose" / "home");
            }).find("other users may change it"),
            std::string::npos);
  EXPECT_NE(refusal_of([&] { open_from_root(base_path_ / "loop-a"); }).find("too many links"),
            std::string::npos);
  // A path that does not start at "/" is an error of its own kind and is not looked up from the
  // current directory.
  EXPECT_THROW(open_from_root("relative/home"), HomeUnusable);
}

// A root-owned Lanternfold (an administrator's install) is refused when anyone else may write
// it, sticky or not: another user could make AI Apps in it first.
TEST_F(DirectoryHandleTest, RootsOwnFolderThatOthersMayWriteIsRefusedStickyOrNot) {
  if (!test::is_root()) GTEST_SKIP() << "a folder of root's, judged for another user, needs root";
  WalkRules as_another;
  // The folders below belong to root but are judged for user 65534, so they count as root's and
  // not as the user's own.
  as_another.user = 65534;
  as_another.repair = false;
  struct Case {
    unsigned mode;
    // 01755 opens because nobody but root can write it; sticky by itself is no reason to refuse.
    // 01775, 01757 and 01770 each leave a write bit to someone else, and here sticky does not make
    // up for it.
    Result expected;
  } cases[] = {{0755, Result::opened},   {01755, Result::opened}, {0775, Result::refused},
               {01775, Result::refused}, {0777, Result::refused}, {01777, Result::refused},
               {01757, Result::refused}, {01770, Result::refused}};
  const DirectoryHandle base = open_base(base_path_);
  for (const Case& c : cases) {
    const std::string name = "root-" + std::to_string(c.mode);
    SCOPED_TRACE(name);
    fs::create_directory(base_path_ / name);
    ASSERT_EQ(::chmod((base_path_ / name).c_str(), c.mode), 0);
    EXPECT_EQ(
        outcome([&] { return open_own_folder_at(base, name, FolderRole::own, false, as_another); }),
        c.expected);
    if (c.expected == Result::refused) {
      EXPECT_THAT(
          refusal_of([&] { open_own_folder_at(base, name, FolderRole::own, false, as_another); }),
          ::testing::HasSubstr(": other users may change it."));
    }
    // On the way, sticky is excused as ever.
    if ((c.mode & 01000) != 0) {
      // The same folder passes in this other role: 01777 is refused above as an own folder and
      // opened here as a step on the way.
      EXPECT_EQ(outcome([&] { return open_on_the_way(base_path_, name); }), Result::opened);
    }
  }
}

// A link in a folder others may write and that is sticky (like /tmp) is followed only when it is
// the user's or root's: anyone else could have planted it there.
TEST_F(DirectoryHandleTest, ALinkInASharedStickyFolderIsFollowedOnlyWhenTheUsersOrRoots) {
  if (!test::is_root()) GTEST_SKIP() << "a link of another user's needs root";
  constexpr uid_t kNobody = 65534;
  // When this is root, the table's third case fits both "the user's" and "root's" link. The
  // fourth, with owner 0 judged for kNobody, tests root's exemption alone, and the fifth tests the
  // user's alone.
  const uid_t me = ::geteuid();
  fs::create_directory(base_path_ / "real");
  ASSERT_EQ(::chmod((base_path_ / "real").c_str(), 0755), 0);
  struct Case {
    const char* label;
    unsigned holder_mode;
    uid_t link_owner;
    uid_t user;  // judged for
    Result expected;
  } cases[] = {
      {"another user's link in a sticky folder open to all", 01777, kNobody, me, Result::refused},
      {"another user's link in a sticky folder of the group", 01770, kNobody, me, Result::refused},
      {"the user's link in a sticky folder open to all", 01777, me, me, Result::opened},
      {"root's link in a sticky folder open to all, for another user", 01777, 0, kNobody,
       Result::opened},
      {"the other user's own link, judged for them", 01777, kNobody, kNobody, Result::opened},
      {"another user's link in a sticky folder nobody else may write", 01755, kNobody, me,
       Result::opened},
      {"another user's link in a private folder", 0700, kNobody, me, Result::opened},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path holder = base_path_ / ("holder-" + std::to_string(made++));
    fs::create_directory(holder);
    ASSERT_EQ(::chmod(holder.c_str(), c.holder_mode), 0);
    // From any holder this leads to "real", which is 0755, so the result depends on the holder's
    // mode and the link's owner and not on the target.
    fs::create_directory_symlink("../real", holder / "link");
    // lchown changes the link itself; chown would follow it and give "real" away instead.
    ASSERT_EQ(::lchown((holder / "link").c_str(), c.link_owner, c.link_owner), 0);
    WalkRules rules;
    rules.user = c.user;
    rules.repair = false;
    std::vector<FolderVisit> visits;
    rules.visits = &visits;
    const std::string refusal = refusal_of([&] { open_from_root(holder / "link", rules); });
    EXPECT_EQ(refusal.empty(), c.expected == Result::opened) << refusal;
    if (c.expected == Result::refused) {
      EXPECT_THAT(refusal, ::testing::HasSubstr(
                               ": it is another user's link in a folder others may write."));
      ASSERT_FALSE(visits.empty());
      // The refused entry must be the last one recorded: the walk may not go on into the target.
      EXPECT_EQ(visits.back().path, holder / "link") << "the walk ends at the link";
      EXPECT_EQ(visits.back().verdict.verdict, Verdict::refused);
      EXPECT_EQ(visits.back().facts.owner, c.link_owner);
      EXPECT_EQ(visits.back().link_target, "../real") << "the doctor can say where it leads";
    }
  }
}

TEST_F(DirectoryHandleTest, EachRefusalStatesItsTrueReason) {
  fs::create_directory_symlink(outside_, base_path_ / "link");
  write_file(base_path_ / "file", "x");
  fs::create_directory(base_path_ / "loose");
  // Group write without sticky is enough for the "other users" reason, even though the mode gives
  // nothing to the rest.
  ASSERT_EQ(::chmod((base_path_ / "loose").c_str(), 0770), 0);
  const DirectoryHandle base = open_base(base_path_);
  struct Case {
    const char* name;
    FolderRole role;
    const char* reason;
  } cases[] = {
      {"link", FolderRole::own, "it is a link"},
      {"link", FolderRole::private_folder, "it is a link"},
      {"file", FolderRole::own, "it is not a folder"},
      {"file", FolderRole::private_folder, "it is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both roles must give the same reason, and a link has to be reported as a link and not as
    // "not a folder", though it is not one either.
    EXPECT_NE(refusal_of([&] { open_own_folder_at(base, c.name, c.role, false); }).find(c.reason),
              std::string::npos);
  }
  EXPECT_NE(refusal_of([&] { open_on_the_way(base_path_, "file"); }).find("it is not a folder"),
            std::string::npos);
  EXPECT_NE(
      refusal_of([&] { open_on_the_way(base_path_, "loose"); }).find("other users may change it"),
      std::string::npos);
}

TEST_F(DirectoryHandleTest, ThisSystemsOwnLooseFolderIsRepairedUnlessOnlyJudged) {
  fs::create_directory(base_path_ / "mine");
  ASSERT_EQ(::chmod((base_path_ / "mine").c_str(), 0777), 0);
  const DirectoryHandle base = open_base(base_path_);
  std::vector<FolderVisit> visits;
  WalkRules judge_only;
  // Without repair the folder still opens, but the verdict only records what would be done. This
  // pass must come before the repairing one, which leaves nothing to judge.
  judge_only.repair = false;
  judge_only.visits = &visits;
  EXPECT_TRUE(open_own_folder_at(base, "mine", FolderRole::own, false, judge_only));
  // Only the folder asked for is recorded; the already opened base is not visited again.
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].verdict.verdict, Verdict::repair);
  EXPECT_EQ(mode_of(base_path_ / "mine"), 0777u) << "judging changes nothing";
  EXPECT_TRUE(open_own_folder_at(base, "mine", FolderRole::own, false));
  EXPECT_EQ(mode_of(base_path_ / "mine"), 0700u);
}

TEST_F(DirectoryHandleTest, WhatIsMadeIsOwnerOnlyWhateverTheMask) {
  // 0277 would turn a requested 0700 into 0500, 0777 would turn it into 0, and 0000 would take
  // nothing away, so a mode that is too wide shows as well.
  for (const mode_t mask : {0277, 0000, 0777}) {
    SCOPED_TRACE(mask);
    const test::ScopedUmask umask(mask);
    // Decimal again: 0277 gives the tag "191". Each mask needs its own names, because a folder
    // left by an earlier round would hide how this one is made.
    const std::string tag = std::to_string(mask);
    std::optional<DirectoryHandle> on_the_way = open_on_the_way(base_path_, "way-" + tag, true);
    ASSERT_TRUE(on_the_way);
    std::optional<DirectoryHandle> folder =
        open_own_folder_at(*on_the_way, "private", FolderRole::private_folder, true);
    ASSERT_TRUE(folder);
    EXPECT_EQ(mode_of(base_path_ / ("way-" + tag)), 0700u);
    EXPECT_EQ(mode_of(base_path_ / ("way-" + tag) / "private"), 0700u);

    // Written through the descriptor of its exclusive create: a mask that takes the owner's
    // write bit cannot break it.
    const std::string staged = staged_sibling_name(*folder, "record.json");
    UniqueFd created = create_private_file_at(*folder, staged);
    ASSERT_TRUE(created);
    write_file_durably(*folder, staged, created.get(), "{\"a\":1}");
    // The descriptor is closed before the commit; writing is finished by then.
    created.reset();
    commit_staged_file(*folder, staged, "record.json");
    const fs::path record = base_path_ / ("way-" + tag) / "private" / "record.json";
    EXPECT_EQ(read_file(record), "{\"a\":1}");
    EXPECT_EQ(mode_of(record), 0600u);
    // The record must be the only entry, which shows that the commit left no staged name behind.
    EXPECT_EQ(entries_of(record.parent_path()), std::vector<std::string>{"record.json"});
  }
}

TEST_F(DirectoryHandleTest, FilesAreCreatedExclusivelyAndReadOnlyWhenTheyAreTheUsersOwn) {
  const DirectoryHandle base = open_base(base_path_);
  write_file(outside_ / "target", "outside");
  fs::create_symlink(outside_ / "target", base_path_ / "link");
  write_file(base_path_ / "file", "inside");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((base_path_ / "pipe").c_str(), 0600), 0);

  EXPECT_FALSE(create_private_file_at(base, "link")) << "never through a link";
  EXPECT_FALSE(create_private_file_at(base, "file")) << "never over a file";
  EXPECT_EQ(read_file(outside_ / "target"), "outside");

  // Cleared first, so that the ELOOP below must come from this call and not from an earlier one.
  errno = 0;
  EXPECT_FALSE(open_entry_at(base, "link"));
  EXPECT_EQ(errno, ELOOP);
  struct stat status {};
  UniqueFd pipe = open_entry_at(base, "pipe");  // does not block
  ASSERT_TRUE(pipe);
  ASSERT_EQ(::fstat(pipe.get(), &status), 0);
  // Opening succeeds for a pipe, so a caller has to check the status of the opened descriptor
  // before trusting it as a file.
  EXPECT_FALSE(is_own_regular_file(status));
  UniqueFd file = open_entry_at(base, "file");
  ASSERT_TRUE(file);
  ASSERT_EQ(::fstat(file.get(), &status), 0);
  EXPECT_TRUE(is_own_regular_file(status));
  if (test::is_root()) {
    ASSERT_EQ(::fchown(file.get(), 65534, 65534), 0);
    // The status is a snapshot and must be read again after the change of owner.
    ASSERT_EQ(::fstat(file.get(), &status), 0);
    EXPECT_FALSE(is_own_regular_file(status)) << "another user's file";
  }
}

TEST_F(DirectoryHandleTest, RemovalsStayInTheFolderAndNeverFollowALink) {
  write_file(outside_ / "precious", "keep");
  fs::create_directories(base_path_ / "tree" / "inner");
  write_file(base_path_ / "tree" / "inner" / "file", "x");
  fs::create_directory_symlink(outside_, base_path_ / "tree" / "inner" / "link-out");
  fs::create_directory_symlink(outside_, base_path_ / "link-out");
  fs::create_directory(base_path_ / "empty");
  // "full" was not created before, so write_file has to make the parent folder as well.
  write_file(base_path_ / "full" / "file", "x");
  const DirectoryHandle base = open_base(base_path_);

  // The tree holds a link to the outside folder. Removal must delete the link itself; following it
  // would destroy "precious", which the last check of this block looks for.
  remove_tree_at(base, "tree");
  // The failed call must leave the folder in place, since the next line removes it by the right
  // function.
  EXPECT_FALSE(remove_entry_at(base, "empty")) << "a folder is no file";
  EXPECT_TRUE(remove_empty_folder_at(base, "empty"));
  EXPECT_FALSE(remove_empty_folder_at(base, "full"));
  EXPECT_TRUE(remove_entry_at(base, "link-out"));
  EXPECT_EQ(entries_of(base_path_), std::vector<std::string>{"full"});
  EXPECT_EQ(entries_of(outside_), std::vector<std::string>{"precious"});

  // Leftovers of a staged file go with it, other names stay.
  for (const char* name : {".a.lm-tmp-0123456789abcdef", ".a.lm-tmp-0123456789abcdef.1.part",
                           ".a.lm-tmp-0123456789abcdef.1.tmp"}) {
    write_file(base_path_ / name, "x");
  }
  discard_staged_file(base, ".a.lm-tmp-0123456789abcdef");
  // The staged name and its ".1.part" are gone, while ".1.tmp" stays although it begins with the
  // same text: a shared prefix alone is not enough to be discarded.
  EXPECT_EQ(entries_of(base_path_),
            (std::vector<std::string>{".a.lm-tmp-0123456789abcdef.1.tmp", "full"}));
}

}  // namespace
}  // namespace lanternfold::platform
