// The record wire form: a record crosses a message stream as a count N,
// N attribute lines "name = expression" (old syntax), each a string or the
// marker "QVT" followed by the line as a protected string, and two type
// strings (always empty when sent).  The caller starts and ends the
// message; these operations only code the record.
//
// Invariants:
// - Private attributes (claim ids, capabilities, transfer keys) never
//   travel readable: they go as protected strings when the stream can
//   switch encryption on for them, as ordinary lines only inside an already
//   encrypted stream, and are otherwise left out (and not counted).
// - The count a peer announces is checked (RECORD_MAX_INCOMING_ATTRIBUTES)
//   before the record is sized for it.
// - The server-time switch is process-wide and changed only by
//   setSendServerTime.
#ifndef VARKEL_IO_LODAX_WIRE_H
#define VARKEL_IO_LODAX_WIRE_H

#include "lodax/attr_name_set.h"

class Stream;
class StringList;
namespace lodax {
class Lodax;
}
namespace compat_lodax {
class Lodax;
}

// Options of the put operations.
constexpr int LODAX_PUT_SKIP_PRIVATE = 0x1;
constexpr int LODAX_PUT_SKIP_TYPES = 0x2;
constexpr int LODAX_PUT_NONBLOCKING = 0x4;
constexpr int LODAX_PUT_WHITELIST_AS_IS = 0x8;
// Private attributes in their secret form where the stream has a key, and
// as the stream is where it has none (rather than left out): for protocols
// whose peer must see the secret on a connection that never has a key.
constexpr int LODAX_PUT_PRIVATE_AS_IS = 0x10;

// Options of the option-driven reader.
constexpr int LODAX_GET_PARSE_ALWAYS = 0x1;
constexpr int LODAX_GET_SKIP_TYPE_STRINGS = 0x2;
constexpr int LODAX_GET_KEEP_EXISTING = 0x8;
constexpr int LODAX_GET_QUICK_LITERALS = 0x10;
constexpr int LODAX_GET_DEFER_PARSE = 0x20;

// The put operations and the non-blocking reader answer 0 (failure), 1
// (success) or 2 (success, but the stream has a send backlog or a read
// would have blocked).
int putLodax(Stream* stream, const lodax::Lodax& record);
// A null whitelist puts every attribute.  LODAX_PUT_NONBLOCKING needs a
// TCP message stream.
int putLodax(Stream* stream, const lodax::Lodax& record, int options, const lodax::AttrNameSet* whitelist);

bool getLodax(Stream* stream, compat_lodax::Lodax& record);
bool getLodax(Stream* stream, compat_lodax::Lodax& record, int options);
int getLodaxNonBlocking(Stream* stream, compat_lodax::Lodax& record);
// A new record the caller owns, or null.
compat_lodax::Lodax* getLodaxNew(Stream* stream);
// A record sent without type strings, its lines parsed together as one
// record text.
bool getLodaxJoined(Stream* stream, compat_lodax::Lodax& record);

void setSendServerTime(bool send);

// Inserts every string of the list; the set's size afterwards.
int addStringListToNameSet(StringList& list, lodax::AttrNameSet& names);
// Adds the names an attribute lists (a string of names separated by
// ", \t\r\n", or with allow_list a list of strings): 1 when the set then
// holds a name, 0 when it holds none or the attribute is absent, -1 when it
// does not evaluate, -2 for a value of another kind.
int mergeNamesFromAttr(const lodax::Lodax& record, const char* name, lodax::AttrNameSet& names, bool allow_list);

#endif
