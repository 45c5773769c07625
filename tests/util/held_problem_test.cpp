#include "util/held_problem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "util/private_files.h"
#include "util/process_cleanup.h"

namespace quelmar {
namespace {

namespace fs = std::filesystem;

struct Event {
    uint32_t mask;
    std::string name;
};

// The events `inotify` has queued, oldest first.
std::vector<Event> queued_events(int inotify) {
    std::vector<Event> events;
    alignas(inotify_event) char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(inotify, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            events.push_back(Event{event->mask, event->len > 0 ? event->name : ""});
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return events;
}

// The descriptors are closed before the names are removed: a process at its
// descriptor limit then has what the removal needs. The order is read from
// the events of the directory that holds the problem file: the file's last
// descriptor closes before the file is deleted.
TEST(HeldProblem, ClosesItsDescriptorsBeforeRemovingItsNames) {
    std::string pattern = (fs::temp_directory_path() / "quelmar_held_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const fs::path dir = pattern;
    const fs::path file = dir / "req_1.tsp";
    const fs::path companion = dir / "req_1.lkc";
    std::ofstream(file) << "x";
    fs::create_directory(companion);
    fs::permissions(companion, fs::perms::owner_all);
    UniqueFd file_fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd companion_fd(::open(companion.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(file_fd.valid() && companion_fd.valid());
    {
        CleanupHold hold;
        ASSERT_TRUE(register_temp_path(hold, file, TempPathKind::File, file_id_of(file_fd.get())));
        ASSERT_TRUE(register_temp_path(hold, companion, TempPathKind::OwnedDirectory,
                                       file_id_of(companion_fd.get()), file, companion_fd.get()));
    }
    HeldProblem held(std::move(file_fd), std::move(companion_fd), file);
    const UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(inotify.valid());
    ASSERT_GE(::inotify_add_watch(inotify.get(), dir.c_str(), IN_CLOSE_NOWRITE | IN_DELETE), 0);

    held.close_and_remove();

    EXPECT_EQ(held.file(), -1);
    EXPECT_EQ(held.companion(), -1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(companion));
    std::vector<std::string> order;
    for (const Event& event : queued_events(inotify.get())) {
        if (event.name != file.filename()) continue;
        order.emplace_back((event.mask & IN_CLOSE_NOWRITE) != 0 ? "closed" : "deleted");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"closed", "deleted"}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quelmar
