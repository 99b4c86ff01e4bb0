// The one binary search over a sorted table.  The caller answers how the
// row at an index compares with the key it looks for (negative when the row
// sorts before it, positive after it, 0 on a match), so the rows and the
// order are the caller's own.
#ifndef VARKEL_UTILS_STRINGS_SORTED_SEARCH_H
#define VARKEL_UTILS_STRINGS_SORTED_SEARCH_H

// The index in [0, count) of a row that compares equal, or -1 when none
// does (or count is not positive).
template <typename CompareAt>
int sorted_search_index(int count, CompareAt compare_at) {
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        const int order = compare_at(mid);
        if (order == 0) return mid;
        if (order < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return -1;
}

#endif
