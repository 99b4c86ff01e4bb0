// One level of nesting of a reader of outside text (the parser and the JSON
// and XML readers) for the lifetime of the object.
//
// Invariants: the reader's depth count goes up by one while the object
// lives and comes down again when it goes, whether or not the level was
// within the limit; Ok() tells the reader to refuse the input in order
// instead of recursing deeper than its limit allows.
#ifndef LODAX_NESTING_LEVEL_H
#define LODAX_NESTING_LEVEL_H

namespace lodax {

class NestingLevel {
public:
    NestingLevel(int& depth, int limit) : depth_(depth), ok_(depth < limit) { ++depth_; }
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    bool Ok() const { return ok_; }

private:
    int& depth_;
    bool ok_;
};

}  // namespace lodax

#endif
