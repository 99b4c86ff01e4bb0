// The keyword steps whose keywords this engine does not read yet (grid,
// vm, java, parallel, tool-daemon and run-as-owner jobs): each
// keeps the step convention (nothing after a failure) and writes nothing,
// so a job record holds the base attributes, its initial directory, the
// forced attributes and its id.
#include "varkel_utils/submit/submit_utils.h"

int SubmitHash::applyWantRemoteIO() { return abortCode; }
int SubmitHash::applyToolDaemon() { return abortCode; }
int SubmitHash::applyRunAsOwner() { return abortCode; }
int SubmitHash::applyLoadProfile() { return abortCode; }
int SubmitHash::applyRemoteAttributes() { return abortCode; }
int SubmitHash::applyGridResource() { return abortCode; }
int SubmitHash::applyProxy() { return abortCode; }
int SubmitHash::applyJarFiles() { return abortCode; }
int SubmitHash::applyJavaVMArgs() { return abortCode; }
int SubmitHash::applyParallelScripts() { return abortCode; }
int SubmitHash::applyVM() { return abortCode; }
