// Opening a file of the machine's folders: never through a folder that is a link, even one swapped in
// while the open is under way.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "nrvstore/owned_file.h"
#include "store_root.h"

namespace fs = std::filesystem;

namespace {

class OwnedFileTest : public StoreRoot {};

TEST_F(OwnedFileTest, AFolderThatIsALinkIsRefused) {
    fs::create_directories(root() + "/elsewhere");
    fs::create_directory_symlink(root() + "/elsewhere", root() + "/lock");
    EXPECT_EQ(nrvstore::open_owned_file(root() + "/lock/registry", O_RDWR | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(fs::exists(root() + "/elsewhere/registry"));
}

// The owner of the root swaps the folder for a link to another one, over and over, while root opens a
// file in it: no open may land in the other folder.
TEST_F(OwnedFileTest, AFolderSwappedForALinkDuringTheOpenIsNeverFollowed) {
    const std::string folder = root() + "/lock", real = root() + "/lock.real", elsewhere = root() + "/elsewhere";
    fs::create_directories(folder);
    fs::create_directories(elsewhere);
    const std::string link = folder + ".link";
    fs::create_directory_symlink(elsewhere, link);
    std::atomic<bool> stop{false};
    // Each turn: the folder goes aside, the link takes its name, then both go back.
    std::thread swapper([&] {
        while (!stop.load()) {
            (void)::rename(folder.c_str(), real.c_str());
            (void)::rename(link.c_str(), folder.c_str());
            (void)::rename(folder.c_str(), link.c_str());
            (void)::rename(real.c_str(), folder.c_str());
        }
    });
    int followed = 0;
    for (int i = 0; i < 20000 && followed == 0; ++i) {
        const int fd = nrvstore::open_owned_file(folder + "/registry", O_RDWR | O_CREAT, 0644);
        if (fd >= 0) ::close(fd);
        if (fs::exists(elsewhere + "/registry")) ++followed;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(followed, 0) << "a file was opened through the link";
}

}  // namespace
