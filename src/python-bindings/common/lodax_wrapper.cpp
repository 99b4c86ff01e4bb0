// The Python methods of the record wrapper: reading, storing, updating,
// flattening and iterating a record's attributes.
#include "python-bindings/common/lodax_wrapper.h"

#include <boost/python.hpp>
#include <memory>
#include <set>

#include "lodax/unparser.h"
#include "lodax/json_writer.h"
#include "lodax/match_lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/python_conversion.h"

namespace bp = boost::python;

// Turns record operations into Python results and exceptions. Reads look a name up, and
// ValueOrReference decides between a plain value and an ExprTree. Writes from SetItem, SetDefault
// and the pair loop of Update pass through convert_python_to_exprtree into InsertExpr. Matching,
// flattening and reference collection work on borrowed records or freshly converted trees, whose
// scopes and lifetimes are settled before anything returns. The iterator keeps a list of names and
// looks each one up again when it is reached.
LodaxWrapper::LodaxWrapper(const std::string& text) {
    ParseErrorScope fresh_error;
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::Lodax> parsed(parser.ParseRecordText(text, false));
    if (!parsed) RaiseUnparsable(PyExc_SyntaxError, "Unable to parse string into a Lodax.", parser);
    if (!AssignFromRecord(*parsed)) throw std::bad_alloc();
}

// A refused insertion raises ValueError from FillRecordFromDict, whereas SetItem raises
// AttributeError.
LodaxWrapper::LodaxWrapper(bp::dict values) { FillRecordFromDict(*this, values.ptr()); }

bp::object LodaxWrapper::ValueOrReference(const lodax::ExprTree* expr) {
    // The false makes the holder a borrower: the tree stays with its record and must not be freed
    // when this local holder goes.
    ExprTreeHolder holder(const_cast<lodax::ExprTree*>(expr), false);
    if (holder.IsValueLike()) return holder.Evaluate();
    return bp::object(ReferenceTo(expr));
}

bp::object LodaxWrapper::GetItem(const std::string& name) const {
    const lodax::ExprTree* expr = Lookup(name);
    if (!expr) RaisePython(PyExc_KeyError, name);
    return ValueOrReference(expr);
}

// Evaluates whatever the expression's kind, while GetItem returns an ExprTree for one that is not
// value-like and LookupExpr never evaluates.
bp::object LodaxWrapper::Eval(const std::string& name) const {
    lodax::ExprTree* expr = Lookup(name);
    if (!expr) RaisePython(PyExc_KeyError, name);
    return ExprTreeHolder(expr, false).Evaluate();
}

bp::object LodaxWrapper::LookupExpr(const std::string& name) const {
    lodax::ExprTree* expr = Lookup(name);
    if (!expr) RaisePython(PyExc_KeyError, name);
    return bp::object(ReferenceTo(expr));
}

void LodaxWrapper::SetItem(const std::string& name, bp::object value) {
    lodax::ExprTree* expr = convert_python_to_exprtree(value);
    // The converted tree belongs to this method until InsertExpr accepts it, hence the delete on
    // refusal. A conversion that throws leaves the record untouched.
    if (!InsertExpr(name, expr)) {
        delete expr;
        RaisePython(PyExc_AttributeError, name);
    }
}

void LodaxWrapper::DelItem(const std::string& name) { Delete(name); }

bool LodaxWrapper::Contains(const std::string& name) const { return Lookup(name) != nullptr; }

// The fallback comes back as the very object passed in, neither converted nor stored.
bp::object LodaxWrapper::Get(const std::string& name, bp::object fallback) const {
    const lodax::ExprTree* expr = Lookup(name);
    if (!expr) return fallback;
    return ValueOrReference(expr);
}

bp::object LodaxWrapper::Get1(const std::string& name) const { return Get(name, bp::object()); }

bp::object LodaxWrapper::SetDefault(const std::string& name, bp::object fallback) {
    lodax::ExprTree* expr = Lookup(name);
    if (!expr) {
        SetItem(name, fallback);
        // The caller gets its own object back, not the stored conversion: after a dict is passed,
        // later changes to that dict do not reach the record.
        return fallback;
    }
    // Tests for a literal node, not IsValueLike as Get does; any other kind is handed out as an
    // unevaluated ExprTree.
    if (expr->NodeKind() == lodax::ExprTree::LITERAL_NODE) return Eval(name);
    return bp::object(ReferenceTo(expr));
}

bp::object LodaxWrapper::SetDefault1(const std::string& name) { return SetDefault(name, bp::object()); }

void LodaxWrapper::Update(bp::object source) {
    // Extraction by reference matches only an object that already holds a record. Other mappings
    // are not turned into a temporary record here and go on to the items() path.
    bp::extract<lodax::Lodax&> record(source);
    if (record.check()) {
        AbsorbRecord(record());
        return;
    }
    if (PyObject_HasAttrString(source.ptr(), "items")) {
        // An items() that answers with another mapping is followed again; the
        // interpreter's recursion limit ends a chain that never stops.
        if (Py_EnterRecursiveCall(" in Lodax.update()")) bp::throw_error_already_set();
        // Declared only after the recursion check succeeded, so each successful entry is left
        // exactly once, also when the nested Update throws.
        struct Leave {
            ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        // For {"a": 1} the nested call receives the items view, which has no items of its own, so
        // it reaches the loop below and stores "a" through SetItem.
        Update(source.attr("items")());
        return;
    }
    if (!PyObject_HasAttrString(source.ptr(), "__iter__")) {
        RaisePython(PyExc_ValueError, "Must provide a dictionary-like object to update()");
    }
    bp::object iterator{bp::handle<>(PyObject_GetIter(source.attr("__iter__")().ptr()))};
    // Pairs are stored as they arrive, so a failure at the third pair leaves the first two in the
    // record. Each element must be a real tuple; a two-item list raises TypeError.
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        bp::object element{bp::handle<>(raw)};
        bp::tuple pair = bp::extract<bp::tuple>(element)();
        std::string name = bp::extract<std::string>(pair[0])();
        SetItem(name, pair[1]);
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // them apart.
    if (PyErr_Occurred()) bp::throw_error_already_set();
}

bp::object LodaxWrapper::Flatten(bp::object expression) const {
    std::shared_ptr<lodax::ExprTree> expr(convert_python_to_exprtree(expression));
    // The value may refer into a tree that a registered function dropped from
    // this record while flattening: keep such trees until it is converted.
    lodax::RetirementHold hold;
    lodax::Value value;
    lodax::ExprTree* residual = nullptr;
    if (!FlattenExpr(expr.get(), value, residual)) {
        RaisePython(PyExc_ValueError, "Unable to flatten expression.");
    }
    if (residual) {
        // Handed to Python as its own expression: it must not answer to this
        // record, which may go first.
        residual->DoSetParentScope(nullptr);
        return bp::object(ExprTreeHolder(residual, true));
    }
    // Converted while expr and hold are still alive, since a record or list value may refer into
    // their trees.
    return convert_value_to_python(value);
}

namespace {

// Matches this record (LEFT) against another (RIGHT) and gives both back
// their own scopes on every exit, RIGHT first: when a record is matched
// against itself, its LEFT scopes are the ones it came with.
bool MatchRecords(lodax::Lodax& left, lodax::Lodax& right, bool both) {
    lodax::MatchLodax match(&left, &right);
    // Declared after match, so it runs before match is destroyed, also when matching throws.
    struct Detach {
        lodax::MatchLodax& match;
        ~Detach() {
            match.DetachRightRecord();
            match.DetachLeftRecord();
        }
    } detach{match};
    return both ? match.BothAccept() : match.LeftMatchesRight();
}

bp::list CollectRefs(const LodaxWrapper& record, bp::object expression, bool external) {
    // A Python string becomes a string literal here and is not parsed, so "a + b" must arrive as
    // an ExprTree for its names to be found.
    std::shared_ptr<lodax::ExprTree> expr(convert_python_to_exprtree(expression));
    lodax::AttrNameSet names;
    bool ok = external ? record.CollectExternalRefs(expr.get(), names, true)
                       : record.CollectInternalRefs(expr.get(), names, true);
    if (!ok) RaisePython(PyExc_ValueError, "Unable to determine external references.");
    bp::list result;
    for (const std::string& name : names) result.append(bp::str(name.data(), name.size()));
    return result;
}

}  // namespace

bool LodaxWrapper::Matches(lodax::Lodax& other) { return MatchRecords(*this, other, false); }

bool LodaxWrapper::SymmetricMatch(lodax::Lodax& other) { return MatchRecords(*this, other, true); }

bp::list LodaxWrapper::ExternalRefs(bp::object expression) const { return CollectRefs(*this, expression, true); }

bp::list LodaxWrapper::InternalRefs(bp::object expression) const { return CollectRefs(*this, expression, false); }

std::string LodaxWrapper::PrintOld() const {
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(true);
    std::string text;
    writer.Print(text, this);
    return text;
}

std::string LodaxWrapper::PrintJson() const {
    lodax::LodaxJsonUnParser writer;
    std::string text;
    writer.Print(text, this);
    return text;
}

std::string LodaxWrapper::Repr() const {
    std::string text;
    lodax::LodaxUnParser().Print(text, this);
    return text;
}

std::string LodaxWrapper::Str() const { return PrettyText(this); }

bool CopyRecordForPython(lodax::Lodax& copy, const lodax::Lodax& record) {
    if (!copy.AssignFromRecord(record)) return false;
    // Remembers the parents visited, so a chain that loops back ends the walk instead of repeating
    // forever.
    std::set<const lodax::Lodax*> seen;
    // Walks from the nearest parent outwards. With a=1 in the record, a=2 and b=3 in its parent,
    // and b=4 and c=5 in the next, the copy ends with a=1, b=3, c=5.
    for (const lodax::Lodax* parent = copy.ChainedParent(); parent && seen.insert(parent).second;
         parent = parent->ChainedParent()) {
        for (const auto& entry : *parent) {
            if (copy.LookupLocal(entry.first)) continue;  // a nearer record wins
            lodax::ExprTree* attribute = entry.second->Copy();
            if (!attribute) return false;
            copy.InsertExpr(entry.first, attribute);
        }
    }
    // The links go only after the fold, because the walk starts from the copy's own chain.
    copy.DetachChain();
    copy.SetAlternateScope(nullptr);
    copy.DoSetParentScope(nullptr);
    return true;
}

// record_ is a plain pointer into the Python object; record_object_ keeps that object alive for as
// long as the iterator exists.
LodaxAttributeIterator::LodaxAttributeIterator(bp::object record, Mode mode)
    : record_object_(record), record_(&bp::extract<LodaxWrapper&>(record)()), mode_(mode) {
    names_.reserve(record_->size());
    for (const auto& entry : *record_) names_.push_back(entry.first);
}

bp::object LodaxAttributeIterator::Next() {
    while (position_ < names_.size()) {
        // The position advances before the lookup, so a removed name is passed once and not
        // retried. With names a, b, c and b deleted after the first step, the iterator yields a,
        // then c.
        const std::string& name = names_[position_++];
        const lodax::ExprTree* expr = record_->LookupLocal(name);
        if (!expr) continue;
        switch (mode_) {
            case KEYS: return bp::str(name.data(), name.size());
            // The expression is read at this step, so a value replaced during iteration shows its
            // new content.
            case VALUES: return LodaxWrapper::ValueOrReference(expr);
            case ITEMS: return bp::make_tuple(bp::str(name.data(), name.size()), LodaxWrapper::ValueOrReference(expr));
        }
    }
    // The position stays at the end, so further calls raise StopIteration again, even if
    // attributes were added meanwhile.
    RaisePython(PyExc_StopIteration, "");
}
