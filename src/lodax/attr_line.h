// The line rules of the old record form, one "name = expression" per line:
// which lines are blank or comments, which characters may begin a name,
// and where a line splits into name and expression.  The record files of
// the library and the Python parsers both read lines by these rules.
#ifndef LODAX_ATTR_LINE_H
#define LODAX_ATTR_LINE_H

#include <string>
#include <string_view>

namespace lodax {

enum class AttrLineKind { kBlank, kComment, kAttribute };

// Past leading blanks and tabs: '#' begins a comment; the line's end, a
// line feed or a carriage return leave it blank; anything else is meant as
// an attribute.
AttrLineKind ClassifyAttrLine(std::string_view line);

// A letter, '_' or a quote: what an attribute name may begin with.
bool StartsAttrName(unsigned char c);

// Splits the line at its first '=': leading white space is passed over,
// and blanks (tabs too with trim_tabs) on both sides of '=' are trimmed;
// the value runs to the line's end.  False (name untouched) when the line
// has no '=' or nothing before it.
bool SplitAttrLine(std::string_view line, bool trim_tabs, std::string& name, std::string_view& value);

}  // namespace lodax

#endif
