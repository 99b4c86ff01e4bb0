// LodaxWrapper, the native object behind the Python class Lodax: a record of
// the expression language that Python owns through a boost::shared_ptr, and
// the record's Python methods.
//
// Invariants: the wrapper adds no data to the record; the wrapper base's
// back-reference is never used to find Python overrides and is not copied
// with the record.  Every record handed to Python is a LodaxWrapper of its
// own (a copy when the record came from native code), so no Python object
// refers to a record that native code owns.  An attribute's expression
// reaches Python as a copy that keeps the record as its scope and is tied to
// the record's Python object (return_policies.h), so it never outlives the
// record it evaluates in, nor dangles when the attribute is replaced.
#ifndef PYTHON_BINDINGS_COMMON_LODAX_WRAPPER_H
#define PYTHON_BINDINGS_COMMON_LODAX_WRAPPER_H

#include <boost/python/dict.hpp>
#include <boost/python/list.hpp>
#include <boost/python/object.hpp>
#include <boost/python/wrapper.hpp>
#include <string>
#include <vector>

#include "lodax/lodax.h"

class LodaxWrapper : public lodax::Lodax, public boost::python::wrapper<lodax::Lodax> {
public:
    LodaxWrapper() = default;
    // Parses one record of the new syntax; SyntaxError when it does not.
    explicit LodaxWrapper(const std::string& text);
    explicit LodaxWrapper(boost::python::dict values);
    // A copy of a record that native code hands to Python by value.
    explicit LodaxWrapper(const lodax::Lodax& other) : lodax::Lodax(other) {}
    LodaxWrapper(const LodaxWrapper& other) : lodax::Lodax(other), boost::python::wrapper<lodax::Lodax>() {}
    ~LodaxWrapper() override = default;

    boost::python::object GetItem(const std::string& name) const;
    boost::python::object Eval(const std::string& name) const;
    boost::python::object LookupExpr(const std::string& name) const;
    void SetItem(const std::string& name, boost::python::object value);
    void DelItem(const std::string& name);
    bool Contains(const std::string& name) const;
    size_t Length() const { return size(); }
    boost::python::object Get(const std::string& name, boost::python::object fallback) const;
    boost::python::object Get1(const std::string& name) const;
    boost::python::object SetDefault(const std::string& name, boost::python::object fallback);
    boost::python::object SetDefault1(const std::string& name);
    void Update(boost::python::object source);
    boost::python::object Flatten(boost::python::object expression) const;
    // The argument is the other record itself (never a copy), as RIGHT.
    bool Matches(lodax::Lodax& other);
    bool SymmetricMatch(lodax::Lodax& other);
    boost::python::list ExternalRefs(boost::python::object expression) const;
    boost::python::list InternalRefs(boost::python::object expression) const;
    std::string PrintOld() const;
    std::string PrintJson() const;
    std::string Repr() const;
    std::string Str() const;

    // The Python value of an expression held by this record or one it refers
    // to: its value when value-like, else an ExprTree referring to it.
    static boost::python::object ValueOrReference(const lodax::ExprTree* expr);
};

// Steps over the names of a record's own attributes as they were when the
// iterator was made, yielding the names, the values or (name, value) pairs.
// It holds the record's Python object, and skips a name that has been
// removed since, so a record changed during iteration is never read through
// a stale position.
class LodaxAttributeIterator {
public:
    enum Mode { KEYS, VALUES, ITEMS };
    LodaxAttributeIterator(boost::python::object record, Mode mode);
    boost::python::object Next();

private:
    boost::python::object record_object_;
    const LodaxWrapper* record_;
    std::vector<std::string> names_;
    size_t position_ = 0;
    Mode mode_;
};

// Makes copy a stand-alone copy of record for Python: the attributes of its
// chained parents are folded in and its scope links are dropped, since the
// copy cannot keep the records they point to alive.  False when memory runs
// out.
bool CopyRecordForPython(lodax::Lodax& copy, const lodax::Lodax& record);

#endif
