// The keyword steps whose keywords this engine does not read yet: each
// keeps the step convention (nothing after a failure) and writes nothing,
// so a job record holds the base attributes, its initial directory, the
// forced attributes and its id.
#include "varkel_utils/submit/submit_utils.h"

int SubmitHash::applyMachineCount() { return abortCode; }
int SubmitHash::applyHold() { return abortCode; }
int SubmitHash::applyPriority() { return abortCode; }
int SubmitHash::applyNiceUser() { return abortCode; }
int SubmitHash::applyMaxJobRetirementTime() { return abortCode; }
int SubmitHash::applyWantRemoteIO() { return abortCode; }
int SubmitHash::applyRemoteInitialDir() { return abortCode; }
int SubmitHash::applyExitRequirements() { return abortCode; }
int SubmitHash::applyOutputDestination() { return abortCode; }
int SubmitHash::applyWantGracefulRemoval() { return abortCode; }
int SubmitHash::applyJobMaxVacateTime() { return abortCode; }
int SubmitHash::applyCoreSize() { return abortCode; }
int SubmitHash::applyRank() { return abortCode; }
int SubmitHash::applyFileRemaps() { return abortCode; }
int SubmitHash::applyFetchFiles() { return abortCode; }
int SubmitHash::applyCompressFiles() { return abortCode; }
int SubmitHash::applyAppendFiles() { return abortCode; }
int SubmitHash::applyLocalFiles() { return abortCode; }
int SubmitHash::applyEncryptExecuteDir() { return abortCode; }
int SubmitHash::applyToolDaemon() { return abortCode; }
int SubmitHash::applyFileTransfer() { return abortCode; }
int SubmitHash::applyRunAsOwner() { return abortCode; }
int SubmitHash::applyLoadProfile() { return abortCode; }
int SubmitHash::applyFileEncryption() { return abortCode; }
int SubmitHash::applyImageSize() { return abortCode; }
int SubmitHash::applyCustomRequests() { return abortCode; }
int SubmitHash::applySimpleExpressions() { return abortCode; }
int SubmitHash::applyCronTab() { return abortCode; }
int SubmitHash::applyDeferral() { return abortCode; }
int SubmitHash::applyExitPolicy() { return abortCode; }
int SubmitHash::applyRequirements() { return abortCode; }
int SubmitHash::applyJobLease() { return abortCode; }
int SubmitHash::applyRemoteAttributes() { return abortCode; }
int SubmitHash::applyJobMachineAttrs() { return abortCode; }
int SubmitHash::applyPeriodicHold() { return abortCode; }
int SubmitHash::applyPeriodicRemove() { return abortCode; }
int SubmitHash::applyNoopJob() { return abortCode; }
int SubmitHash::applyLeaveInQueue() { return abortCode; }
int SubmitHash::applyGridResource() { return abortCode; }
int SubmitHash::applyProxy() { return abortCode; }
int SubmitHash::applyMatchListLength() { return abortCode; }
int SubmitHash::applyJarFiles() { return abortCode; }
int SubmitHash::applyJavaVMArgs() { return abortCode; }
int SubmitHash::applyParallelScripts() { return abortCode; }
int SubmitHash::applyConcurrencyLimits() { return abortCode; }
int SubmitHash::applyAccountingGroup() { return abortCode; }
int SubmitHash::applyVM() { return abortCode; }
int SubmitHash::applyStackSize() { return abortCode; }
int SubmitHash::expandTransferInput() { return abortCode; }
