// The import test the environment step hands the submitter's own
// environment through: what a description sets explicitly wins over an
// imported variable of the same name in any case, and nothing is imported
// that the job record's syntax could not carry.
#ifndef VARKEL_UTILS_SUBMIT_SUBMIT_ENV_FILTER_H
#define VARKEL_UTILS_SUBMIT_SUBMIT_ENV_FILTER_H

#include "varkel_utils/jobs/environment.h"

class SubmitHashEnvFilter : public Env {
public:
    SubmitHashEnvFilter(bool v1_given, bool v2_given) : v1Given(v1_given), v2Given(v2_given) {}

    bool acceptForImport(const MyString& name, const MyString& value) override;

    bool v1Given;  // `environment` was given
    bool v2Given;  // `environment2` was given
};

#endif
