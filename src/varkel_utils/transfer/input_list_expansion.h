// The expansion of a job's transfer input list for a remote submission: an
// entry that names a directory with a trailing separator stands for that
// directory's contents, which are listed one level deep so the receiving
// side sees every file it gets.  The file-transfer object forwards its own
// expandInputFileList and expandInputFileListInAd here: there is one
// expansion.
//
// Invariants: entries that are empty, URLs or do not end in a separator
// ('/' or '\') pass through unchanged and in order; the contents of one
// directory are listed in byte order of their names; a domain socket is
// never listed; a failure names every entry that could not be expanded.
#ifndef VARKEL_UTILS_TRANSFER_INPUT_LIST_EXPANSION_H
#define VARKEL_UTILS_TRANSFER_INPUT_LIST_EXPANSION_H

#include <string>

namespace compat_lodax {
class Lodax;
}

// Expands the comma list `input` against the directory `iwd` into `out`
// (comma-joined).  False when an entry could not be expanded: "Failed to
// expand '<entry>' in transfer input file list. " is appended to `error`
// for each such entry.
bool expandInputFileList(const char* input, const char* iwd, std::string& out, std::string& error);

// Expands the record's TransferInput against its Iwd and stores the result
// as the string TransferInput when it changed.  A record without
// TransferInput succeeds untouched.
bool expandInputFileListInAd(compat_lodax::Lodax& record, std::string& error);

#endif
