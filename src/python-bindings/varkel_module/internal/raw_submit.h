// Submission of raw job records (Tovrin.submit, submitMany) and the
// spooling of their input files (Tovrin.spool), with the record rewrites
// they make: the requirement clauses every job needs, the spool hold and
// the output remaps of spooled jobs.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_RAW_SUBMIT_H
#define PYTHON_BINDINGS_VARKEL_MODULE_RAW_SUBMIT_H

#include <boost/python.hpp>

#include <memory>
#include <string>

#include "python-bindings/common/docstrings.h"
#include "python-bindings/varkel_module/internal/tovrin_connection.h"

namespace lodax {
class ExprTree;
class Lodax;
}  // namespace lodax

// How the job transfers files: 1 ShouldTransferFiles is "NO", 2 "YES"
// (exactly), 3 anything else or absent.
int ShouldTransferFilesKind(const lodax::Lodax& job);
// A new expression: requirements and the clauses for what it does not
// mention (a name inside a longer word counts as mentioned).  RuntimeError
// on failure.
lodax::ExprTree* MakeRequirements(const lodax::Lodax& job, const lodax::ExprTree* requirements, int kind);
// Holds the job until its input is spooled, and remaps its outputs.
void MakeSpoolHold(lodax::Lodax& job);
// Gives an output with a directory part the working name and remaps it
// back to its path; ";" in the path is escaped, the remap list's one
// delimiter inside a target.
void RemapForSpool(lodax::Lodax& job, const char* file_attr, const char* stream_attr, const char* working_name);

int SubmitMany(std::shared_ptr<TovrinConnection> tovrin, boost::python::object cluster_ad,
               boost::python::object proc_ads, bool spool, boost::python::object ad_results);
int SubmitRecord(std::shared_ptr<TovrinConnection> tovrin, boost::python::object ad, int count, bool spool,
                 boost::python::object ad_results);
void SpoolRecords(const std::string& address, boost::python::object ads);

extern const char kSubmitDoc[];
extern const char kSubmitManyDoc[];
extern const char kSpoolDoc[];

// Tovrin.submit (three overload entries and the keyword form), submitMany
// and spool on a handle class whose queue() answers its TovrinConnection
// and address() its daemon's address.
template <class Handle>
void DefineSubmitOverloads(boost::python::class_<Handle>& cls) {
    namespace bp = boost::python;
    QuietOverloads quiet;
    cls.def(
           "submit",
           +[](Handle& self, bp::object ad) { return SubmitRecord(self.queue(), ad, 1, false, bp::object()); })
        .def(
            "submit", +[](Handle& self, bp::object ad,
                          int count) { return SubmitRecord(self.queue(), ad, count, false, bp::object()); })
        .def(
            "submit", +[](Handle& self, bp::object ad, int count,
                          bool spool) { return SubmitRecord(self.queue(), ad, count, spool, bp::object()); })
        .def(
            "submit",
            +[](Handle& self, bp::object ad, int count, bool spool, bp::object results) {
                return SubmitRecord(self.queue(), ad, count, spool, results);
            },
            (bp::arg("self"), bp::arg("ad"), bp::arg("count") = 1, bp::arg("spool") = false,
             bp::arg("ad_results") = bp::object()));
}

template <class Handle>
void DefineRawSubmission(boost::python::class_<Handle>& cls) {
    namespace bp = boost::python;
    DefineSubmitOverloads(cls);
    DocumentOverloads(cls, "submit", kSubmitDoc);
    cls.def(
           "submitMany",
           +[](Handle& self, bp::object cluster_ad, bp::object proc_ads, bool spool, bp::object results) {
               return SubmitMany(self.queue(), cluster_ad, proc_ads, spool, results);
           },
           (bp::arg("self"), bp::arg("cluster_ad"), bp::arg("proc_ads"), bp::arg("spool") = false,
            bp::arg("ad_results") = bp::object()),
           kSubmitManyDoc)
        .def(
            "spool", +[](Handle& self, bp::object ads) { SpoolRecords(self.address(), ads); },
            (bp::arg("self"), bp::arg("ads")), kSpoolDoc);
}

#endif
