// The crash-state explorer: records the file operations of whole mailbox exchanges with
// strace, builds every state a power cut after each operation could leave, and runs the real
// readers on each as a restarted workspace and a new bridge would.
//
// The model of what a power cut keeps (the states the replayer builds):
//   - Everything on the disk before the recording began is durable.
//   - Names: per folder, the operations on its names (a file created, a rename into or out of
//     it, a removal, a folder made or removed in it) reach the disk in the order they were made.
//     Those made before the folder's last flush (fsync of the folder) are kept; of those after
//     it, any suffix may be lost. A rename between two folders is one operation in both
//     sequences: it is kept in both or lost in both, so a kept rename keeps what came before it
//     in either folder. Everything in a folder whose own name was lost is lost with it.
//   - Data: a file's data written since its last flush (fsync or fdatasync of the file) may be
//     lost or kept in part, as any prefix of what was written, zero bytes included; this holds
//     whatever became of the file's name (also after a rename). A file's flush makes its data
//     durable, never its name; a folder's flush makes its names durable, never its files' data.
//   - sync and syncfs make everything durable.
// The partial-data choices are sampled when they explode (the shortest and longest kept, a
// few lengths between drawn with a fixed seed), and so are the combinations of name suffixes
// when one crash point allows more than the bound; the seed is printed with every failure.
//
// The rules each state must keep (the checker):
//   - every request, answer and open record is absent or exactly what one writer wrote;
//   - one whose durable write had returned before the crash is there, unless a later recorded
//     operation removed or claimed it;
//   - a request whose withdrawal had been reported, or that had been claimed, is never listed
//     or claimed again;
//   - no reader throws, crashes, hangs or takes a torn file for a record;
//   - after the clean-up of old files, nothing is left in the inbox, outbox and taken folders
//     (a staged sibling of the open record may stay in the mailbox root);
//   - nothing outside the mailbox differs from before, apart from the folders on its way.
//
// What this proves for macOS: the recording is made on Linux, but the operations are those of
// the portable core, which macOS runs in the same order; only the flush differs. On macOS a
// plain fsync hands data to the drive without emptying its cache, so it meets neither flush of
// the model: only F_FULLFSYNC does. The core therefore flushes files and folders alike through
// the backend's full flush (F_FULLFSYNC, fsync where the system refuses it), and with that the
// model's flushes are what macOS gives, and the states found here are all a power cut there can
// leave under the model. What the model does not cover, on either system: a drive that ignores
// cache flushes, and a file system that reorders names within one folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lanternfold::test::crash {

namespace fs = std::filesystem;

// What one recorded operation does to the file system.
enum class Step {
  make_file,
  write,
  truncate,
  flush,
  sync,
  rename,
  remove,
  make_folder,
  remove_folder
};

// One operation as the trace recorded it, with absolute paths as the process saw them.
struct Operation {
  Step step = Step::write;
  pid_t pid = 0;
  fs::path path;             // the file or folder acted on; a rename's source
  fs::path to;               // a rename's destination
  std::string bytes;         // what a write wrote
  std::uint64_t offset = 0;  // a positioned write's offset, a truncation's length
  bool positioned = false;   // pwrite: at `offset`, not at the end
  std::string call;          // the system call's name, for reports
};

// A folder or a file with its bytes, by path relative to the recording's home.
struct Entry {
  bool folder = false;
  std::string bytes;
};
using Tree = std::map<fs::path, Entry>;

// Every folder and regular file under `home` (not `home` itself).
Tree snapshot(const fs::path& home);

// One traced call of any kind, as it returned: which process made it, and whether it failed.
struct Call {
  pid_t pid = 0;
  std::string name;
  bool failed = false;
  std::string text;  // the call as traced, cut at 200 bytes
};

// The operations under one home, in the order their calls returned.
struct Recording {
  fs::path home;
  Tree initial;                           // what was there before (durable)
  std::vector<Operation> operations;      // those under home
  std::vector<std::string> outside;       // changes made to files elsewhere, as traced
  std::vector<std::string> unmodelled;    // calls under home that the model does not cover
  std::map<pid_t, std::string> programs;  // each process's program, by file name
  std::vector<Call> calls;                // every traced call, wherever it acted
  std::size_t lines = 0;                  // lines of trace read
};

// Reads strace output taken with -f -y -xx and a large -s: a file the traced processes
// changed under `home` becomes an Operation; one changed elsewhere is noted in `outside`.
Recording parse_trace(const std::string& trace, const fs::path& home, Tree initial);

// Nothing when strace can trace a child here; otherwise why not, for the test's skip.
std::optional<std::string> tracing_refused();

// Runs `command` under strace (the whole process tree, as one trace) and parses what it did
// under `home`, whose state before is taken as durable. Throws std::runtime_error when strace
// or the command fails; `output` receives the command's standard output.
Recording record(const std::vector<std::string>& command, const fs::path& home,
                 std::string* output = nullptr);

// The recording with the operations at `indices` taken out (to prove that the checker bites).
Recording without(const Recording& recording, const std::vector<std::size_t>& indices);

// The index of the first operation after `from` for which `match` holds, or nothing.
template <typename Match>
std::optional<std::size_t> find_operation(const Recording& recording, Match match,
                                          std::size_t from = 0) {
  for (std::size_t i = from; i < recording.operations.size(); ++i) {
    if (match(recording.operations[i])) return i;
  }
  return std::nullopt;
}

// The mailbox root under `home`.
fs::path mailbox_root(const fs::path& home);

// One line per operation: index, program, call and what it did, paths relative to the home.
std::string describe(const Recording& recording, std::size_t index);

struct ExploreOptions {
  std::size_t name_choices_per_point = 64;  // sets of kept names per crash point, then sampled
  std::size_t data_lengths_per_file = 4;    // kept lengths per file, then sampled
  std::size_t states_per_name_choice = 8;   // data combinations per set of names, then sampled
  std::uint64_t seed = 0x4c414e5445524eULL;
};

// A state that broke a rule, with how it came about.
struct BrokenState {
  std::size_t crash_point = 0;       // operations 0 .. crash_point - 1 had been made
  std::string rule;                  // what broke
  std::string state;                 // what was lost or kept of the pending operations
  std::vector<std::string> history;  // the operations up to the crash, each marked
};

struct Exploration {
  std::size_t operations = 0;
  std::size_t crash_points = 0;
  std::size_t states = 0;
  std::size_t broken_states = 0;
  bool sampled = false;
  std::uint64_t seed = 0;
  std::vector<BrokenState> broken;      // the first few, in full
  std::vector<std::string> unresolved;  // operations on names the recording never made
  double seconds = 0;

  // The figures and every broken state kept, for a failure message.
  std::string report() const;
};

// Builds, in `scratch`, every state a crash after each operation of `recording` could leave
// and checks it with the real readers (each in a child process with a time limit).
Exploration explore(const Recording& recording, const fs::path& scratch,
                    const ExploreOptions& options = {});

}  // namespace lanternfold::test::crash
