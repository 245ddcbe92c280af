// The folders that one walk of a tree has entered, by device and inode. A walk that follows
// links enters each folder once, so links back up the tree (or many links to one folder) cost
// one visit instead of a visit per way in. Grows with the folders walked, each counted once.
// Not shared between threads: one walk, one set.
#pragma once

#include <sys/stat.h>

#include <set>
#include <utility>

namespace zarnik::fs {

class WalkedFolders {
public:
    // True the first time the open folder `dir_fd` is met in this walk; false on any later
    // meeting, and for a descriptor whose metadata cannot be read.
    bool first_visit(int dir_fd) {
        struct stat st{};
        if (::fstat(dir_fd, &st) != 0) return false;
        return m_seen.emplace(st.st_dev, st.st_ino).second;
    }

private:
    std::set<std::pair<dev_t, ino_t>> m_seen;
};

}  // namespace zarnik::fs
