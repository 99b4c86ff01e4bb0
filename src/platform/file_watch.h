// Waking a thread when a file changes: inotify on Linux.  Callers that poll
// a file's size use it to notice a change early; they keep their poll as the
// bound, because a watch can miss what happens over a network file system
// and a file replaced under its path is not followed.
//
// Invariants: a FileWatch either holds an inotify descriptor with one watch
// on the path given to open, or nothing (every wait then answers kNoWatch at
// once); the descriptor is close-on-exec and closed with the object.
#pragma once

namespace platform {

class FileWatch {
public:
    enum WaitResult { kChanged = 1, kTimedOut = 0, kNoWatch = -1 };

    FileWatch() = default;
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Watches the file for writes, truncation, attribute changes and
    // renames; false (and no watch) when inotify refuses.
    bool open(const char* path);
    void close();
    bool active() const { return fd_ >= 0; }

    // Blocks up to the given milliseconds (0 or more) for a notification;
    // the pending notifications are drained before it returns kChanged.
    WaitResult wait(int milliseconds);

private:
    int fd_ = -1;
};

}  // namespace platform
