// ProcessId and ProcAPI's signatures of running processes (see the header).
#include "varkel_procapi/internal/process_id.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "varkel_procapi/procapi.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// Judges magnitude alone, so 0 and 0.00005 are refused and 0.0001 passes. This keeps the divisor
// in wait_time away from zero.
bool known_units(double units) { return std::fabs(units) >= 0.0001; }

bool fits_32(long long v) { return v >= INT32_MIN && v <= INT32_MAX; }

// On this platform nothing moves a signature's clock: the control time is 0.
long control_time() { return 0; }

}  // namespace

ProcessId::ProcessId(int pid, int ppid, int precision, double units, long bday, long ctl) {
    assign_fields(pid, ppid, precision, units, bday, ctl);
}

ProcessId::ProcessId(const ProcessId& other) { copy_from(other); }

// Rebuilds a signature from the text that write produces. Two to six leading fields are accepted,
// and those not read stay unknown. Confirmations are looked for only after all six fields.
ProcessId::ProcessId(FILE* fp, int& status) {
    // Failure is reported until the fields are in place, so the early return needs no status of
    // its own.
    status = kFailure;
    pid_ = ppid_ = precision_range_ = bday_ = ctl_time_ = kUnknown;
    time_units_in_sec_ = -1.0;
    confirmed_ = false;
    confirm_time_ = 0;

    int r_ppid = kUnknown, r_pid = kUnknown, r_precision = kUnknown;
    double r_units = -1.0;
    long r_bday = kUnknown, r_ctl = kUnknown;
    const int read = extractProcessId(fp, r_ppid, r_pid, r_precision, r_units, r_bday, r_ctl);
    if (read == kFailure) {
        dprintf(D_ALWAYS, "ERROR: Failed extract the process id in  ProcessId::ProcessId(char*, int&)\n");
        return;
    }
    assign_fields(r_pid, r_ppid, r_precision, r_units, r_bday, r_ctl);
    if (read == 6) {
        for (;;) {
            long c_time = 0, c_ctl = 0;
            // Each call takes the next confirmation. A later one replaces an earlier one, so the
            // last usable confirmation in the stream counts. A result of 1 is passed over and
            // reading goes on; 0 ends the loop.
            const int matched = extractConfirmation(fp, c_time, c_ctl);
            if (matched == 0) break;
            if (matched == 2) set_confirmation(c_time, c_ctl);
        }
    }
    status = kSuccess;
}

ProcessId::~ProcessId() = default;

ProcessId& ProcessId::operator=(const ProcessId& other) {
    if (this != &other) {
        release();
        copy_from(other);
    }
    return *this;
}

// Birthday and control time are stored as int, so a wider value would lose its upper bits. The
// reader checks the range beforehand, and make_process_id passes a 32-bit birthday. Any
// confirmation is dropped, because it spoke for the previous fields.
void ProcessId::assign_fields(int pid, int ppid, int precision, double units, long bday, long ctl) {
    pid_ = pid;
    ppid_ = ppid;
    precision_range_ = precision;
    time_units_in_sec_ = units;
    bday_ = static_cast<int>(bday);
    ctl_time_ = static_cast<int>(ctl);
    confirmed_ = false;
    confirm_time_ = 0;
}

void ProcessId::copy_from(const ProcessId& other) {
    pid_ = other.pid_;
    ppid_ = other.ppid_;
    precision_range_ = other.precision_range_;
    time_units_in_sec_ = other.time_units_in_sec_;
    bday_ = other.bday_;
    ctl_time_ = other.ctl_time_;
    confirmed_ = other.confirmed_;
    confirm_time_ = other.confirm_time_;
}

// Returns how many fields were read, 2 to 6, or kFailure. The scan stops at the first line that
// does not fit, so a gap leaves every later field unknown too. The outputs are written only on
// success.
int ProcessId::extractProcessId(FILE* fp, int& r_ppid, int& r_pid, int& precision, double& units, long& r_bday,
                                long& r_ctl) {
    long long v_ppid = kUnknown, v_pid = kUnknown, v_precision = kUnknown, v_bday = kUnknown, v_ctl = kUnknown;
    double v_units = -1.0;
    // Read wide so that a number past 32 bits is seen and refused, not cut.
    const int matched = fp ? fscanf(fp,
                                    "PPID = %lli\nPID = %lli\nPRECISION = %lli\nTIME_UNITS_IN_SECS = %lf\n"
                                    "BDAY = %lli\nCONTROL_TIME = %lli\n",
                                    &v_ppid, &v_pid, &v_precision, &v_units, &v_bday, &v_ctl)
                           : EOF;
    if (matched == EOF || matched == 0) {
        dprintf(D_ALWAYS, "ERROR: Failed to match any entries in ProcessId::extractProcessId(...)\n");
        return kFailure;
    }
    // The parent pid comes first in the text and the pid second, so fewer than two matches means
    // there is no pid to identify.
    if (matched < 2) {
        dprintf(D_ALWAYS, "ERROR: Failed to match sufficient entries in ProcessId::extractProcessId(...)\n");
        return kFailure;
    }
    if (!fits_32(v_ppid) || !fits_32(v_pid) || !fits_32(v_precision) || !fits_32(v_bday) || !fits_32(v_ctl)) {
        dprintf(D_ALWAYS, "ERROR: A number in the process id is out of range in ProcessId::extractProcessId(...)\n");
        return kFailure;
    }
    r_ppid = static_cast<int>(v_ppid);
    r_pid = static_cast<int>(v_pid);
    precision = static_cast<int>(v_precision);
    units = v_units;
    r_bday = static_cast<long>(v_bday);
    r_ctl = static_cast<long>(v_ctl);
    return matched;
}

// Returns 0 when nothing more can be read, 2 for a complete confirmation, and 1 for one to be
// ignored.
int ProcessId::extractConfirmation(FILE* fp, long& c_time, long& c_ctl) {
    long long v_time = 0, v_ctl = 0;
    const int matched = fscanf(fp, "CONFIRM = %lli\nCONTROL_TIME = %lli\n", &v_time, &v_ctl);
    if (matched == EOF || matched == 0) {
        dprintf(D_PROCFAMILY, "ERROR: Failed to match any entries in ProcessId::extractConfirmation(char*, int&)\n");
        return 0;
    }
    // Returning 1 rather than 0 lets the constructor's loop carry on to the confirmations after
    // this one.
    if (matched == 2 && (!fits_32(v_time) || !fits_32(v_ctl))) {
        dprintf(D_ALWAYS, "ERROR: A confirmation in the process id is out of range; it is ignored\n");
        return 1;
    }
    c_time = static_cast<long>(v_time);
    c_ctl = static_cast<long>(v_ctl);
    return matched;
}

bool ProcessId::isFull() const {
    return pid_ != kUnknown && ppid_ != kUnknown && precision_range_ != kUnknown && known_units(time_units_in_sec_) &&
           bday_ != kUnknown && ctl_time_ != kUnknown;
}

// Moves the confirmation onto this signature's control time, so that it can be compared with the
// birthday. With a stored control time of 30, a confirmation at 500 taken under control time 20
// becomes 500 + 30 - 20 = 510.
int ProcessId::set_confirmation(long c_time, long c_ctl) {
    if (!isFull()) {
        dprintf(D_ALWAYS, "ProcessId: Cannot confirm a partially filled process id: %d\n", pid_);
        return kFailure;
    }
    confirm_time_ = static_cast<int>(static_cast<int64_t>(c_time) + ctl_time_ - c_ctl);
    confirmed_ = true;
    return kSuccess;
}

// Birthday and confirmation move by the same amount as the control time, so their distances hold.
// Going from control time 10 to 25 turns a birthday of 100 into 115.
void ProcessId::shift_control_time(long new_ctl) {
    const int64_t diff = static_cast<int64_t>(new_ctl) - ctl_time_;
    bday_ = static_cast<int>(bday_ + diff);
    if (confirmed_) confirm_time_ = static_cast<int>(confirm_time_ + diff);
    ctl_time_ = static_cast<int>(new_ctl);
}

// Only a confirmed signature can answer kSame; without a confirmation the best answer is
// kUncertain. The comparison is not symmetric: the confirmation, precision and control time used
// are this object's, so the stored signature belongs on the left and the fresh one in the
// argument.
int ProcessId::isSameProcess(const ProcessId& other) const {
    // The other's birthday expressed against this control time, computed
    // wide so that no shift wraps.
    auto shifted_bday = [&] { return static_cast<int64_t>(other.bday_) + ctl_time_ - other.ctl_time_; };
    const bool other_dated = other.ppid_ != kUnknown && other.bday_ != kUnknown && other.ctl_time_ != kUnknown;
    if (confirmed_ && isFull() && other.pid_ != kUnknown && other_dated) {
        // The other process must have been born at least the margin before the confirmation. With
        // precision 4 and a confirmation at 1000, a birthday of 992 is the same process and 993 a
        // different one.
        const bool same = pid_ == other.pid_ && ppid_ == other.ppid_ &&
                          shifted_bday() <= static_cast<int64_t>(confirm_time_) - confirmation_margin();
        return same ? kSame : kDifferent;
    }
    if (pid_ == kUnknown || other.pid_ == kUnknown) return kUncertain;
    if (isFull() && other_dated) {
        // Unconfirmed, a birthday may be later by up to the precision: for a birthday of 100 and
        // precision 4, 104 is still uncertain and 105 is different.
        const bool maybe = pid_ == other.pid_ && ppid_ == other.ppid_ &&
                           shifted_bday() <= static_cast<int64_t>(bday_) + precision_range_;
        return maybe ? kUncertain : kDifferent;
    }
    // Without usable dates the pids can only rule a match out, never prove one.
    if (ppid_ == kUnknown || other.ppid_ == kUnknown) return pid_ == other.pid_ ? kUncertain : kDifferent;
    return pid_ == other.pid_ && ppid_ == other.ppid_ ? kUncertain : kDifferent;
}

// Labels and field order must stay in step with the scan in extractProcessId, which stops at the
// first difference.
int ProcessId::writeId(FILE* fp) const {
    const int n = fprintf(
        fp, "PPID = %i\nPID = %i\nPRECISION = %i\nTIME_UNITS_IN_SECS = %f\nBDAY = %li\nCONTROL_TIME = %li\n", ppid_,
        pid_, precision_range_, time_units_in_sec_, static_cast<long>(bday_), static_cast<long>(ctl_time_));
    // Flushing here brings out an error that buffering would otherwise hide until a later write or
    // close.
    if (n < 0 || fflush(fp) != 0) {
        dprintf(D_ALWAYS, "ERROR: Could not write the process signature: %s", strerror(errno));
        return kFailure;
    }
    return kSuccess;
}

int ProcessId::writeConfirmation(FILE* fp) const {
    const int n = fprintf(fp, "CONFIRM = %li\nCONTROL_TIME = %li\n", static_cast<long>(confirm_time_),
                          static_cast<long>(ctl_time_));
    if (n < 0 || fflush(fp) != 0) {
        dprintf(D_ALWAYS, "ERROR: Could not write the confirmation: %s", strerror(errno));
        return kFailure;
    }
    return kSuccess;
}

// The signature goes before its confirmation, the order in which the reading constructor expects
// them.
int ProcessId::write(FILE* fp) const {
    if (writeId(fp) == kFailure) return kFailure;
    if (confirmed_) return writeConfirmation(fp);
    return kSuccess;
}

// Writes no signature fields, so the output is readable only when it follows a signature already
// in the stream.
int ProcessId::write_confirmation_only(FILE* fp) const {
    if (!confirmed_) {
        dprintf(D_PROCFAMILY, "ERROR: Attempted to write a confirmation for a process id that was not confirmed");
        return kFailure;
    }
    return writeConfirmation(fp);
}

// Three precision ranges divided by the units, rounded up and never below 1: precision 4 with
// units 1.0 gives 12, with units 0.5 gives 24.
int ProcessId::wait_time() const {
    // Unknown units or precision give the shortest wait rather than a
    // division by zero.
    if (!known_units(time_units_in_sec_) || precision_range_ <= 0) return 1;
    const int w = static_cast<int>(std::ceil(precision_range_ / time_units_in_sec_ * 3));
    return w < 1 ? 1 : w;
}

int ProcessId::confirmation_margin() const { return 2 * precision_range_; }

// ---------------------------------------------------------------- ProcAPI

int ProcAPI::make_process_id(pid_t pid, ProcessId*& id, int& status, int* precision) {
    status = kProcOk;
    long before = control_time();
    // The control time is read on both sides of the process read, and a birthday is accepted only
    // if the two agree. Otherwise the later reading becomes the new starting point, for at most
    // five attempts. Here it is constantly 0, so the first successful read is accepted.
    for (int attempt = 0; attempt < kMaxControlTimeAttempts; ++attempt) {
        RawProcessRecord raw;
        if (read_raw_record(pid, raw, status) != 0) return 1;
        const long after = control_time();
        if (after == before) {
            const int range = precision ? *precision : kDefaultPrecisionRange;
            const int used = static_cast<int>(std::ceil(range * kTimeUnitsInSeconds));
            if (precision) *precision = used;
            // The birthday is the stamp's low 32 bits.
            const long birthday = static_cast<int32_t>(static_cast<uint32_t>(raw.creation_time & 0xffffffff));
            id = new ProcessId(raw.pid, raw.ppid, used, kTimeUnitsInSeconds, birthday, after);
            return 0;
        }
        before = after;
    }
    status = kProcFailed;
    dprintf(D_ALWAYS, "ProcAPI: Control time was too unstable to generate a signature for pid: %d\n",
            static_cast<int>(pid));
    return 1;
}

// Takes a fresh signature of the same pid and compares the stored one with it, so a pid that went
// to another process counts as dead.
int ProcAPI::check_alive(const ProcessId& id, int& status) {
    status = kProcOk;
    ProcessId* now = nullptr;
    // On failure no signature was allocated, so there is nothing to free. A process not found is
    // an answer, not an error; other failures keep the status they came with.
    if (make_process_id(id.getPid(), now, status) != 0) {
        if (status == kProcNotFound) {
            status = kProcDead;
            return 0;
        }
        return 1;
    }
    const int same = id.isSameProcess(*now);
    delete now;
    switch (same) {
        case ProcessId::kDifferent: status = kProcDead; return 0;
        case ProcessId::kSame: status = kProcAlive; return 0;
        case ProcessId::kUncertain: status = kProcUncertain; return 0;
        default:
            dprintf(D_ALWAYS, "ProcAPI: ProcessId::isSameProcess(..) returned an unexpected value for pid: %d\n",
                    id.getPid());
            status = kProcFailed;
            return 1;
    }
}
