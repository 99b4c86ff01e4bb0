// The job records queueing a description would make, built without any
// daemon: an engine of its own, filled from a Submit object, and the
// stepper that numbers the jobs (the QUEUE statement's items, or a Python
// iterator's).  Submit.jobs and Submit.procs hand these records out
// (submit_iterators.cpp).  Runs with the interpreter lock held.
#ifndef PYTHON_BINDINGS_VARKEL_MODULE_SIMULATED_JOBS_H
#define PYTHON_BINDINGS_VARKEL_MODULE_SIMULATED_JOBS_H

#include <boost/python.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "python-bindings/varkel_module/internal/item_steppers.h"
#include "varkel_utils/jobs/job_id.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/submit/submit_utils.h"

class Submit;

class SimulatedJobs {
public:
    // `from` gives the items when `from_iterator`; otherwise the
    // description's QUEUE arguments do, or `count` jobs without items.
    // Raises RuntimeError when the arguments or their items cannot be read.
    SimulatedJobs(Submit& submit, const JobIdPair& first, int count, boost::python::object from, bool from_iterator,
                  int64_t qdate, const std::string& owner);
    SimulatedJobs(const SimulatedJobs&) = delete;
    SimulatedJobs& operator=(const SimulatedJobs&) = delete;

    // The next job's record, chained to its cluster record (built first
    // for a new cluster), or nullptr when there are no more jobs.  Raises
    // the iterator's error, or RuntimeError when a record cannot be made.
    const compat_lodax::Lodax* next(SteppedJob& job);
    // Every job left, each record handed to `each` (which must run no
    // Python code) before the next is built; answers how many were built.
    // Unless a Python iterator gives the items, no code of the caller's
    // runs between two jobs, so the directory is read once for them all.
    long BuildAll(const std::function<void(const compat_lodax::Lodax&, const SteppedJob&)>& each);
    SubmitHash& engine() { return engine_; }

private:
    const compat_lodax::Lodax* build(const JobIdPair& id, const SteppedJob& job);

    // The engine first: the steppers refer to it and go before it.
    SubmitHash engine_;
    ItemIteratorStepper iterator_stepper_;
    QueueArgsStepper args_stepper_;
    bool items_from_args_;
};

#endif
