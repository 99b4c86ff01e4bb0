// A second extension module, for the tests only: it registers no class of
// its own and hands records and expressions across with the types that the
// lodax module registered, found through Boost.Python's shared converter
// registry, the way the batch-system module does.  Import lodax first.
#include <boost/make_shared.hpp>
#include <boost/python.hpp>
#include <memory>
#include <string>

#include "lodax/parser.h"
#include "python-bindings/common/expr_tree_holder.h"
#include "python-bindings/common/lodax_wrapper.h"

namespace {

boost::shared_ptr<LodaxWrapper> MakeRecord() {
    auto record = boost::make_shared<LodaxWrapper>();
    record->InsertLiteral("Origin", std::string("native"));
    record->InsertLiteral("Count", 3LL, 0);
    lodax::LodaxParser parser;
    record->InsertExpr("Next", parser.ParseExpressionText("Count + 1"));
    return record;
}

// Takes the caller's record itself, not a copy.
void Stamp(lodax::Lodax& record, const std::string& name) { record.InsertLiteral(name, true); }

size_t CountAttributes(const LodaxWrapper& record) { return record.size(); }

long UseCount(std::shared_ptr<lodax::Lodax> record) { return record ? 1 : 0; }

ExprTreeHolder MakeExpression(const std::string& text) { return ExprTreeHolder(text); }

}  // namespace

BOOST_PYTHON_MODULE(lodax_share_test) {
    boost::python::def("make_record", &MakeRecord);
    boost::python::def("stamp", &Stamp);
    boost::python::def("count_attributes", &CountAttributes);
    boost::python::def("make_expression", &MakeExpression);
    boost::python::def("held_by_std_shared_ptr", &UseCount);
}
