#include "platform/folder_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/directory_handle.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"

namespace lanternfold::platform {
namespace {

using namespace std::chrono_literals;

// Long enough that a wait only ends this way when the watch missed the change; a passing test
// never waits it out.
constexpr std::chrono::milliseconds kGenerous = 10s;

// Short: for waits that are expected to time out.
constexpr std::chrono::milliseconds kBrief = 20ms;

void write_file(const std::filesystem::path& path) {
  ASSERT_TRUE(test::write_file(path, "{}")) << path;
}

TEST(FolderWatch, WakesWhenAFileIsRenamedIntoTheFolder) {
  test::TempDir root;
  const auto outbox = root.path() / "outbox";
  std::filesystem::create_directory(outbox);
  write_file(root.path() / "staged");

  FolderWatch watch = watch_folder(outbox);
  ASSERT_TRUE(watch.handle.has_value());
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    std::filesystem::rename(root.path() / "staged", outbox / "answer.json");
  });
  const bool woke = wait_for_change(watch, kGenerous);
  writer.join();
  EXPECT_TRUE(woke);
}

#ifdef __linux__
// Many bridges wait on one outbox: where the system tells names, another's answer landing only
// costs a read of its events, and the wait goes on for its own (macOS tells no names).
TEST(FolderWatch, AWaitForOneNameIsNotEndedByOtherNames) {
  test::TempDir root;
  const auto outbox = root.path() / "outbox";
  std::filesystem::create_directory(outbox);
  FolderWatch watch = watch_folder(outbox);
  ASSERT_TRUE(watch.handle.has_value());

  write_file(outbox / "someone-else.json");
  EXPECT_FALSE(wait_for_change(watch, kBrief, -1, "mine.json"));
  write_file(outbox / ".staged.json.lm-tmp-0123456789abcdef");
  EXPECT_FALSE(wait_for_change(watch, kBrief));  // a staged file is no entry to look at
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    write_file(outbox / "another.json");
    write_file(root.path() / "staged");
    std::filesystem::rename(root.path() / "staged", outbox / "mine.json");
  });
  const auto started = std::chrono::steady_clock::now();
  const bool woke = wait_for_change(watch, kGenerous, -1, "mine.json");
  writer.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kGenerous);
}
#endif

DirectoryHandle open_folder(const std::filesystem::path& path) {
  return DirectoryHandle{UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path};
}

// The watch is on the folder itself: once the outbox was moved away and made again, its name in
// the root holds another folder, and only a watch set on that one hears what lands there.
TEST(FolderWatch, AWatchInItsParentKnowsWhenItsFolderWasReplaced) {
  test::TempDir root;
  const auto outbox = root.path() / "outbox";
  std::filesystem::create_directory(outbox);
  const DirectoryHandle parent = open_folder(root.path());
  FolderWatch watch = watch_folder_in(parent, "outbox");
  ASSERT_TRUE(watch.handle.has_value());
  EXPECT_TRUE(watches_entry(watch, parent, "outbox"));

  std::filesystem::rename(outbox, root.path() / "moved away");
  std::filesystem::create_directory(outbox);
  EXPECT_FALSE(watches_entry(watch, parent, "outbox"));
  std::filesystem::remove(outbox);
  EXPECT_FALSE(watches_entry(watch, parent, "outbox"));

  std::filesystem::create_directory(outbox);
  watch = watch_folder_in(parent, "outbox");
  EXPECT_TRUE(watches_entry(watch, parent, "outbox"));
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    write_file(outbox / "answer.json");
  });
  const bool woke = wait_for_change(watch, kGenerous);
  writer.join();
  EXPECT_TRUE(woke);
}

// Never through a link: a link in the folder's place is no folder of the mailbox's to watch.
TEST(FolderWatch, ALinkInTheFoldersPlaceIsNotWatched) {
  test::TempDir root;
  std::filesystem::create_directory(root.path() / "elsewhere");
  std::filesystem::create_directory_symlink(root.path() / "elsewhere", root.path() / "outbox");
  const DirectoryHandle parent = open_folder(root.path());
  const FolderWatch watch = watch_folder_in(parent, "outbox");
  EXPECT_FALSE(watch.handle.has_value());
  EXPECT_FALSE(watches_entry(watch, parent, "outbox"));
}

TEST(FolderWatch, ChangesBeforeTheWaitAreReportedOnceAndOtherFoldersAreIgnored) {
  test::TempDir root;
  const auto outbox = root.path() / "outbox";
  const auto elsewhere = root.path() / "inbox";
  std::filesystem::create_directory(outbox);
  std::filesystem::create_directory(elsewhere);
  FolderWatch watch = watch_folder(outbox);
  ASSERT_TRUE(watch.handle.has_value());

  // Several events pile up before anyone waits: one wake takes them all.
  write_file(outbox / ".answer.json.lm-tmp-0123456789abcdef");
  std::filesystem::rename(outbox / ".answer.json.lm-tmp-0123456789abcdef", outbox / "answer.json");
  EXPECT_TRUE(wait_for_change(watch, kGenerous));
  EXPECT_FALSE(wait_for_change(watch, kBrief));

  write_file(elsewhere / "request.json");
  EXPECT_FALSE(wait_for_change(watch, kBrief));
}

TEST(FolderWatch, AFolderMadeLaterIsWatchedFromTheNextPause) {
  test::TempDir root;
  const auto outbox = root.path() / "outbox";
  FolderWatch watch = watch_folder(outbox);
  EXPECT_FALSE(watch.handle.has_value());
  EXPECT_FALSE(wait_for_change(watch, kBrief));  // a plain pause

  // The first answer makes the folder and may land before the watch is set: look at once.
  std::filesystem::create_directory(outbox);
  write_file(outbox / "answer.json");
  EXPECT_TRUE(wait_for_change(watch, kGenerous));
  ASSERT_TRUE(watch.handle.has_value());

  std::filesystem::rename(outbox / "answer.json", outbox / "other.json");
  EXPECT_TRUE(wait_for_change(watch, kGenerous));
}

TEST(FolderWatch, AWatchWhoseFolderWentIsSetAgainOnceTheFolderIsBack) {
  test::TempDir root;
  const auto outbox = root.path() / "outbox";
  std::filesystem::create_directory(outbox);
  FolderWatch watch = watch_folder(outbox);
  ASSERT_TRUE(watch.handle.has_value());

  std::filesystem::remove(outbox);
  EXPECT_FALSE(wait_for_change(watch, kBrief));
  EXPECT_FALSE(watch.handle.has_value());

  std::filesystem::create_directory(outbox);
  EXPECT_TRUE(wait_for_change(watch, kGenerous));  // set afresh
  write_file(outbox / "answer.json");
  EXPECT_TRUE(wait_for_change(watch, kGenerous));
}

// A call keeps reading its input while it waits for its answer: input that can be read, or
// that ended, ends the wait as an entry landing does, with a watch and without one. Nothing is
// read from it.
TEST(FolderWatch, InputBesideTheFolderEndsTheWaitOnceReadableOrEnded) {
  test::TempDir root;
  const auto outbox = root.path() / "outbox";
  std::filesystem::create_directory(outbox);
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched folder" : "no folder to watch");
    FolderWatch watch = watch_folder(watched ? outbox : root.path() / "missing");
    ASSERT_EQ(watch.handle.has_value(), watched);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);

    EXPECT_FALSE(wait_for_change(watch, kBrief, reader.get()));  // nothing to read yet
    ASSERT_EQ(::write(writer.get(), "x", 1), 1);
    EXPECT_TRUE(wait_for_change(watch, kGenerous, reader.get()));
    EXPECT_TRUE(wait_for_change(watch, kGenerous, reader.get()));  // still there: none was read
    char byte = 0;
    ASSERT_EQ(::read(reader.get(), &byte, 1), 1);
    EXPECT_FALSE(wait_for_change(watch, kBrief, reader.get()));
    writer.reset();
    EXPECT_TRUE(wait_for_change(watch, kGenerous, reader.get()));  // the end of input

    // Without the input in the wait, only the folder counts.
    EXPECT_FALSE(wait_for_change(watch, kBrief));
    if (watched) {
      write_file(outbox / "answer.json");
      EXPECT_TRUE(wait_for_change(watch, kGenerous));
      std::filesystem::remove(outbox / "answer.json");
    }
  }
}

TEST(FolderWatch, SomethingThatIsNotAFolderIsNotWatched) {
  test::TempDir root;
  write_file(root.path() / "outbox");
  FolderWatch watch = watch_folder(root.path() / "outbox");
  EXPECT_FALSE(watch.handle.has_value());
  EXPECT_FALSE(wait_for_change(watch, kBrief));
}

}  // namespace
}  // namespace lanternfold::platform
