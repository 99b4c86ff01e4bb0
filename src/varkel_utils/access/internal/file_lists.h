// Small functions over file names and lists of them: a job's unique name,
// unlinking and membership over string lists, directory listings,
// suffix tests, quote stripping and NAME=value splitting.
#ifndef VARKEL_UTILS_ACCESS_FILE_LISTS_H
#define VARKEL_UTILS_ACCESS_FILE_LISTS_H

class MyString;
class StringList;
namespace compat_lodax {
class Lodax;
}

// "<User with @ as _>_<ClusterId>.<ProcId>"; false for a null record or a
// missing attribute (logged).
bool job_unique_name(const compat_lodax::Lodax* job, MyString& out);
void unlink_listed_files(StringList& list);
MyString strip_outer_quotes(const char* text);
bool path_in_list(const char* path, StringList& list, bool by_base_name);
// Empties the list, then adds every entry of dir that is not a directory.
bool list_directory_files(const char* dir, StringList& list, bool full_paths);
bool list_directory_files_with_suffix(const char* dir, StringList& list, const char* suffix, bool full_paths);
bool ends_with_no_case(const char* text, const char* suffix);
bool split_name_value(const char* text, MyString& name, MyString& value, bool strip_quotes);

#endif
