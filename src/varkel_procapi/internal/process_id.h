// ProcessId: a process signature (pid, parent pid, creation time against a
// control time, with a precision range) that tells one process from a later
// one with the same pid.  It is written to and read back from an id file,
// can be confirmed (the process was seen alive at a known time), and
// compared with another signature: the same process, certainly another, or
// undecidable.
//
// Id file text, one line per field:
//   "PPID = %i\nPID = %i\nPRECISION = %i\nTIME_UNITS_IN_SECS = %f\nBDAY = %li\nCONTROL_TIME = %li\n"
// then per confirmation "CONFIRM = %li\nCONTROL_TIME = %li\n".  Every
// number is 32-bit: a file with a larger one is refused.  A file from which
// exactly three fields are read ends with status 3 (failure): three is also
// the failure code of the field reader, and readers of such files rely on
// that answer.
//
// Invariants: -1 marks an unknown field (time units: within 0.0001 of 0);
// the confirmation time is 0 until confirmed.
#ifndef VARKEL_PROCAPI_PROCESS_ID_H
#define VARKEL_PROCAPI_PROCESS_ID_H

#include <cstdio>

class ProcessId {
public:
    static constexpr int kFailure = 3;
    static constexpr int kSuccess = 4;
    enum Comparison { kDifferent = 0, kSame = 1, kUncertain = 2 };
    static constexpr int kUnknown = -1;

    ProcessId(int pid, int ppid, int precision_range, double time_units_in_secs, long bday, long ctl_time);
    ProcessId(const ProcessId& other);
    // Reads an id file; `status` kSuccess or kFailure.
    ProcessId(FILE* fp, int& status);
    virtual ~ProcessId();
    ProcessId& operator=(const ProcessId& other);

    int set_confirmation(long confirm_time, long ctl_time);
    void shift_control_time(long new_ctl_time);
    int isSameProcess(const ProcessId& other) const;
    int write(FILE* fp) const;
    int write_confirmation_only(FILE* fp) const;
    int wait_time() const;
    int confirmation_margin() const;

    int getPid() const { return pid_; }
    int getPpid() const { return ppid_; }
    int getBday() const { return bday_; }
    int getControlTime() const { return ctl_time_; }
    int getPrecision() const { return precision_range_; }
    int getConfirmTime() const { return confirm_time_; }
    bool isConfirmed() const { return confirmed_; }

protected:
    virtual void assign_fields(int pid, int ppid, int precision_range, double time_units_in_secs, long bday,
                               long ctl_time);
    virtual void copy_from(const ProcessId& other);
    virtual void release() {}

private:
    // The number of signature fields read (2 to 6), or kFailure.
    int extractProcessId(FILE* fp, int& ppid, int& pid, int& precision, double& units, long& bday, long& ctl);
    // 2 when both values matched, 1 for a partial match, 0 for none.
    int extractConfirmation(FILE* fp, long& confirm_time, long& ctl_time);
    bool isFull() const;
    int writeId(FILE* fp) const;
    int writeConfirmation(FILE* fp) const;

    int pid_;
    int ppid_;
    int precision_range_;
    double time_units_in_sec_;
    int bday_;
    int ctl_time_;
    bool confirmed_;
    int confirm_time_;
};

#endif
