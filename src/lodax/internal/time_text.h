// Small text formatters of the native syntax: integers, reals, and the
// absolute- and relative-time texts (without their absTime/relTime wrapper
// or quotes).  The printers, the conversions to text and the debug trace
// share them.  None of them fails: times the C library cannot break down
// still produce a text.
#ifndef LODAX_TIME_TEXT_H
#define LODAX_TIME_TEXT_H

#include <cstdint>
#include <string>

namespace lodax {

void AppendInteger(std::string& out, long long value);
// A real in the new syntax ("%1.15E") or the old one ("%.16G", ".0" added
// when no point or exponent), with zero, NaN and infinities as the printer
// writes them.
void AppendRealText(std::string& out, double value, bool old_syntax);
void AppendAbsTimeText(std::string& out, long long seconds, int offset);
void AppendRelTimeText(std::string& out, double seconds);
// A relative time as an expression that reads back as the same value:
// relTime("<text>") for a finite one; the text has no form for infinity
// or NaN, so those are written as relTime(real("INF")), relTime(real("-INF"))
// and relTime(real("NaN")), a call that yields exactly that value.
void AppendRelTimeExpression(std::string& out, double seconds);
int InfinitySign(double value);
bool IsNaN(double value);

}  // namespace lodax

#endif
