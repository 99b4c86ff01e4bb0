// Removing a whole directory tree inside the process.
//
// The walk works on directory descriptors (openat, fstatat, unlinkat), so a
// path is resolved once, at the top, and never again:
// - a symbolic link anywhere in the tree, the top included, is removed as a
//   link; nothing it points to is opened, listed or removed;
// - a directory is entered only with O_NOFOLLOW|O_DIRECTORY, so one swapped
//   for a link between the listing and the descent is refused, not followed;
// - a directory that refuses listing or removal of its entries because its
//   owner took away its own rights gets them back (u+rwx) and is retried;
//   the owner's right to do that is the same as to remove the tree.
// The depth is limited (kMaxTreeDepth levels): one descriptor is held per
// level, and a deeper tree fails with ELOOP instead of running out.
#pragma once

namespace platform {

constexpr int kMaxTreeDepth = 256;

// Removes path and everything below it; a missing path counts as removed.
// False with errno set on the first failure (entries already removed stay
// removed).
bool remove_tree(const char* path);

}  // namespace platform
