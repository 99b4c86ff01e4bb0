// Splitting of the name lists that security records carry (methods,
// ciphers, valid commands) at spaces and commas.  Such lists may come from a
// peer, so their length and the number of names are bounded: a list past the
// bounds is refused as a whole rather than cut.
#ifndef VARKEL_IO_SECURITY_PEER_LIST_H
#define VARKEL_IO_SECURITY_PEER_LIST_H

#include <cstddef>
#include <string>
#include <vector>

// The non-empty names of the list (none for null); false when the text is
// longer than max_length or holds more than max_names names.
bool split_peer_list(const char* text, std::vector<std::string>& names, size_t max_length, size_t max_names);

#endif
