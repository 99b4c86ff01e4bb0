// What the ProcAPI sources share: the process-table reads with their
// statistics and the conversion of a raw record into a process record.
#ifndef VARKEL_PROCAPI_PROCAPI_INTERNAL_H
#define VARKEL_PROCAPI_PROCAPI_INTERNAL_H

#include <vector>

#include "platform/process_table.h"
#include "varkel_procapi/procapi.h"

namespace procapi_detail {

// Every live process, read in one pass into a buffer that is kept, so
// steady use allocates nothing; null when /proc cannot be read.
const std::vector<platform::ProcessStat>* read_all_processes();

void raw_from_stat(const platform::ProcessStat& st, int64_t sample_stamp, RawProcessRecord& raw);
// getProcInfo's filling and sampling, from a raw record.
void record_from_raw(const RawProcessRecord& raw, ProcessRecord& record);

// The family of `root` among `candidates` (the root's own entry left out),
// appended to `family` after the root: passes over the candidates until
// one adds nothing; a struck candidate gets pid 0.  `root_stamp` 0: unknown.
void build_family(pid_t root, int64_t root_stamp, const PidEnvID* markers,
                  std::vector<platform::ProcessStat>& candidates, std::vector<pid_t>& family);

// Whether the process's environment carries every marker of the family's
// table (none: false); a process whose environment cannot be read (another
// account's, when not running as root) carries none.
bool process_carries_markers(const PidEnvID& family, pid_t pid);

}  // namespace procapi_detail

#endif
