/*
 * Checks how the program finds its own files from where its executable lies, along with the
 * process-id and file-URL helpers. The layout tests build a folder tree, copy this test binary
 * into it and start the copy with an environment variable set. A static initialiser in the copy
 * sees the variable, prints three lines and exits, and the parent compares those lines with the
 * expected paths. The other tests call the functions directly.
 */
#include "platform/installation.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/kit.h"

namespace lanternfold::platform {
namespace {

namespace fs = std::filesystem;
using lanternfold::test::TempDir;

constexpr char kProbeVariable[] = "LANTERNFOLD_INSTALLATION_PROBE";

// A copy of this test program placed in a made-up installation answers, line by line, where it
// finds its front end, its sample matter and itself, then stops before any test runs.
const bool kIsProbe = [] {
  // Runs during static initialisation, before main. In an ordinary run the variable is unset, so
  // the tests go on.
  if (std::getenv(kProbeVariable) == nullptr) return false;
  const std::optional<fs::path> sample = bundled_sample_matter_directory();
  const std::string answer = frontend_entry_path().string() + "\n" +
                             (sample ? sample->string() : std::string("-")) + "\n" +
                             executable_path().string() + "\n";
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  // _Exit need not flush stdio buffers, so without this the answer could be lost when stdout is a
  // pipe.
  std::fflush(stdout);
  std::_Exit(0);
}();

std::vector<std::string> run_probe(const fs::path& executable) {
  test::ChildProcess probe(executable.string(), {}, {{kProbeVariable, "1"}});
  const test::ChildEnding ending = probe.finish();
  // A failed probe gives no lines, so the caller's check for three of them fails.
  if (ending.status != 0) return {};
  std::vector<std::string> lines;
  // Only text ended by a newline counts. For "a\nb\n", at and end are 0 and 1, then 2 and 3, and
  // the search from 4 finds nothing.
  for (std::size_t at = 0, end; (end = ending.out.find('\n', at)) != std::string::npos;
       at = end + 1) {
    lines.push_back(ending.out.substr(at, end - at));
  }
  return lines;
}

struct Layout {
  const char* name;
  std::vector<std::string> folders;  // relative to Contents
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> links;  // link -> target, relative
  std::string frontend;                                    // expected, relative; "-" for none
  std::string sample;
};

void PrintTo(const Layout& layout, std::ostream* out) {
  *out << layout.name;
}

class InstalledCopy : public ::testing::TestWithParam<Layout> {};

TEST_P(InstalledCopy, FindsWhatWasInstalledBesideIt) {
  const Layout& layout = GetParam();
  TempDir dir;
  // Links in the temporary path are resolved first, because the answers are compared as strings
  // and one folder spelled two ways would not match.
  const fs::path contents = fs::weakly_canonical(dir.path()) / "Lanternfold.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  for (const std::string& folder : layout.folders) fs::create_directories(contents / folder);
  for (const std::string& file : layout.files) test::write_file(contents / file, "x");
  for (const auto& [link, target] : layout.links) {
    fs::create_directory_symlink(contents / target, contents / link);
  }
  const fs::path executable = contents / "MacOS" / "Lanternfold";
  fs::copy_file(executable_path(), executable);  // this test program
  fs::permissions(executable, fs::perms::owner_all);

  const std::vector<std::string> answer = run_probe(executable);
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_EQ(answer[0], (contents / layout.frontend).string());
  EXPECT_EQ(answer[1], layout.sample == "-" ? "-" : (contents / layout.sample).string());
  EXPECT_EQ(answer[2], executable.string());
}

// With no front end installed, the expected answer is still the path under MacOS, though no file
// is there. In the fourth layout Resources/sample-matter holds just a dot folder and a plain file;
// neither counts, so the sample comes from beside the executable.
INSTANTIATE_TEST_SUITE_P(
    Layouts, InstalledCopy,
    ::testing::Values(
        Layout{"NothingInstalled", {}, {}, {}, "MacOS/frontend-dist/index.html", "-"},
        Layout{"BothFrontEndsPreferTheBundle",
               {"Resources/frontend-dist", "MacOS/frontend-dist"},
               {"Resources/frontend-dist/index.html", "MacOS/frontend-dist/index.html"},
               {},
               "Resources/frontend-dist/index.html",
               "-"},
        Layout{"OnlyTheBundledFrontEnd",
               {"Resources/frontend-dist"},
               {"Resources/frontend-dist/index.html"},
               {},
               "Resources/frontend-dist/index.html",
               "-"},
        Layout{"HiddenFoldersAndFilesMoveTheSearchOn",
               {"Resources/sample-matter/.cache", "MacOS/sample-matter/Smith v Jones"},
               {"Resources/sample-matter/notes.txt"},
               {},
               "MacOS/frontend-dist/index.html",
               "MacOS/sample-matter/Smith v Jones"},
        Layout{"BundledSampleComesFirst",
               {"Resources/sample-matter/Doe Estate", "MacOS/sample-matter/Other"},
               {},
               {},
               "MacOS/frontend-dist/index.html",
               "Resources/sample-matter/Doe Estate"},
        Layout{"LinkedFolderCounts",
               {"Resources/sample-matter", "Elsewhere/Linked Matter"},
               {},
               {{"Resources/sample-matter/Linked", "Elsewhere/Linked Matter"}},
               "MacOS/frontend-dist/index.html",
               "Resources/sample-matter/Linked"},
        Layout{"SampleMatterThatIsAFileIsPassedOver",
               {"Resources", "MacOS/sample-matter/Beside"},
               {"Resources/sample-matter"},
               {},
               "MacOS/frontend-dist/index.html",
               "MacOS/sample-matter/Beside"}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

TEST(ProcessPaths, OwnExecutableIsFoundBothWays) {
  EXPECT_EQ(current_process_id(), ::getpid());
  EXPECT_EQ(process_executable_path(current_process_id()), executable_path());
}

TEST(ProcessPaths, GoneProcessHasNoExecutable) {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the buffered output that the child inherited from the test
  // program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // An ended child keeps its id as a zombie until it is reaped, so the lookup has to come after
  // this.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(process_executable_path(child), std::nullopt);
  EXPECT_EQ(process_executable_path(0), std::nullopt);
  EXPECT_EQ(process_executable_path(-1), std::nullopt);
}

// Encoding goes by bytes, not characters: ü is C3 BC in UTF-8 and gives %C3%BC, and a lone FF,
// which is not valid UTF-8, still gives %FF. Dot segments stay as they are.
TEST(FileUrl, EncodesEveryByteButTheSafeOnes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/a b#c.txt", "file:///tmp/a%20b%23c.txt"},
      {"/AZaz09-._~/:x", "file:///AZaz09-._~/:x"},
      {"/Akten/Müller/é", "file:///Akten/M%C3%BCller/%C3%A9"},
      {"/100%?&=+", "file:///100%25%3F%26%3D%2B"},
      {"/\xff\x01/./../x", "file:///%FF%01/./../x"},
  };
  for (const auto& [path, url] : cases) EXPECT_EQ(file_url(path), url) << path;
}

TEST(FileUrl, RelativePathIsJoinedToTheCurrentDirectoryUnnormalised) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const std::string url = file_url("../a b");
  // Read back rather than taken from dir, since the system may report the folder with links
  // resolved. The expected URL uses it unencoded, which relies on a path without bytes that need
  // escaping.
  const fs::path here = fs::current_path();
  fs::current_path(before);
  EXPECT_EQ(url, "file://" + here.string() + "/../a%20b");
}

TEST(PlatformFacts, FixedAnswers) {
  // The workspace application's contract names this platform, whatever the build runs on.
  EXPECT_EQ(contract_platform_name(), "darwin");
  EXPECT_EQ(executable_file_name("lanternfold-bridge"), "lanternfold-bridge");
}

}  // namespace
}  // namespace lanternfold::platform
