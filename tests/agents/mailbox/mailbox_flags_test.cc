// A mailbox folder the system will not let the bridge write: found with an inode flag, which
// only Linux lets a test set.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agents/mailbox/mailbox.h"
#include "platform/unique_fd.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

using platform::UniqueFd;

AiAppRequest request_for(const std::string& id) {
  AiAppRequest request;
  request.id = id;
  request.key = "k";
  request.tool = "get_agent";
  return request;
}

TEST(StagedFile, OneThatCannotBeCreatedIsReportedAndNothingIsWritten) {
  if (!test::is_root()) GTEST_SKIP() << "setting inode flags needs root";
  test::TemporaryHome home;
  const std::string id(32, 'e');
  // Left before the flag is set, so that the inbox exists to be opened and holds a file that must
  // survive.
  leave_request(request_for(std::string(32, 'f')));
  int immutable = FS_IMMUTABLE_FL;
  UniqueFd inbox(::open(home.inbox().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An immutable folder refuses new entries even to root, whom a read-only mode would not stop.
  if (::ioctl(inbox.get(), FS_IOC_SETFLAGS, &immutable) != 0) {
    GTEST_SKIP() << "this file system keeps no inode flags";
  }
  try {
    leave_request(request_for(id));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Lanternfold could not keep an AI app's request.");
  }
  // Cleared before the test ends, because nothing in an immutable folder can be deleted.
  int none = 0;
  ::ioctl(inbox.get(), FS_IOC_SETFLAGS, &none);
  // Listing the whole folder also catches a staged file left behind under another name.
  EXPECT_EQ(test::entries_of(home.inbox()),
            std::vector<std::string>{std::string(32, 'f') + ".json"});
}

}  // namespace
}  // namespace lanternfold::agents
