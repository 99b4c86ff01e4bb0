// The job record the transfer tests and the download fuzz target move
// files for: cluster 7, proc 2, owned by "ann", running "prog" in `iwd`.
#ifndef TESTS_VARKEL_UTILS_TRANSFER_TRANSFER_JOB_H
#define TESTS_VARKEL_UTILS_TRANSFER_TRANSFER_JOB_H

#include <string>

#include "varkel_utils/record/compat_lodax.h"

inline compat_lodax::Lodax transfer_test_job(const std::string& iwd) {
    compat_lodax::Lodax record;
    record.AssignValue("ClusterId", 7);
    record.AssignValue("ProcId", 2);
    record.AssignValue("Owner", "ann");
    record.AssignValue("Iwd", iwd.c_str());
    record.AssignValue("Cmd", "prog");
    return record;
}

#endif
