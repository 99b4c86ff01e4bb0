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
//   the owner's right to do that is the same as to remove the tree.  Every
//   caller that removes trees recovers through restore_owner_rights.
// - no depth is too deep: the walk holds one directory open at a time and
//   climbs back through "..", which must be the directory it came down
//   from (one moved meanwhile fails the removal with EBUSY), and removes an
//   emptied directory only when its name still holds it.
#pragma once

namespace platform {

// How deep the recursive walks over a tree that stop somewhere go (they
// hold a descriptor per level); removal has no such bound.
constexpr int kMaxTreeDepth = 256;

// Removes path and everything below it; a missing path counts as removed.
// False with errno set on the first failure (entries already removed stay
// removed).
bool remove_tree(const char* path);

// Removes everything below the open directory dirfd, which stays (and
// stays open, the caller's).  False with errno set on the first failure.
bool remove_tree_contents(int dirfd);

// The one recovery of removal: gives a directory's owner back its own rights
// on it (u+rwx, every other bit kept) when the directory refused a listing,
// a descent or the removal of an entry.  The directory is `name` under the
// open directory `dirfd` (AT_FDCWD for a path), or `dirfd` itself when name
// is null.  A final symbolic link is not followed and anything that is not a
// directory is left alone (false, errno ENOTDIR).  False with errno set when
// the host refuses.
bool restore_owner_rights(int dirfd, const char* name = nullptr);

}  // namespace platform
